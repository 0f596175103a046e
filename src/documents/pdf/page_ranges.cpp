/*
 * Turns the page arguments of the editing tools into lists of 1-based page numbers and quarter
 * turns. Single numbers are parsed and range-checked in one place, ranges are built from them, and
 * the selection and rotation arguments are built from ranges. The first bad piece ends the parse
 * with an error text, so callers get a complete list or none.
 */
#include "documents/pdf/page_ranges.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::documents {

std::expected<std::uint64_t, std::string> parse_page_number(std::string_view text, std::uint64_t page_count) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string_view digits = trimmed;
  // One leading plus sign is accepted, but a sign with no digits after it is invalid.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto invalid = [&] { return std::unexpected(fmt::format(fmt::runtime(kInvalidPageNumber), trimmed)); };
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether value * 10 + digit still fits before computing it. With value
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return invalid();
    value = value * 10 + digit;
  }
  if (value < 1 || value > page_count) {
    return std::unexpected(fmt::format(fmt::runtime(kPageOutsideRange), value, page_count));
  }
  return value;
}

std::expected<PageList, std::string> parse_page_range(std::string_view selection, std::uint64_t page_count) {
  PageList pages;
  std::size_t start = 0;
  // The bound includes size() so that an empty selection or the empty piece after a trailing comma
  // is visited once; the step past the last piece then ends the loop.
  while (start <= selection.size()) {
    std::size_t comma = selection.find(',', start);
    if (comma == std::string_view::npos) comma = selection.size();
    const std::string_view piece = trim_unicode_whitespace(selection.substr(start, comma - start));
    start = comma + 1;
    // Empty pieces are skipped, so "1,,3" gives pages 1 and 3.
    if (piece.empty()) continue;
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
      auto page = parse_page_number(piece, page_count);
      if (!page) return std::unexpected(std::move(page.error()));
      pages.push_back(*page);
      continue;
    }
    // The first dash splits the piece. "-3" fails on its empty start, and "1-2-3" fails because
    // "2-3" is not a number.
    auto first = parse_page_number(piece.substr(0, dash), page_count);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = parse_page_number(piece.substr(dash + 1), page_count);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last < *first) return std::unexpected(fmt::format(fmt::runtime(kPageRangeReversed), piece));
    for (std::uint64_t page = *first; page <= *last; ++page) pages.push_back(page);
  }
  if (pages.empty()) return std::unexpected(std::string(kEmptyPageSelection));
  return pages;
}

std::expected<PageList, std::string> select_pdf_pages(const nlohmann::json& arguments, std::uint64_t page_count) {
  // Points into the arguments without copying; a member that is not text reads as absent.
  const auto text = [&](const char* key) -> const std::string* {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  if (const auto* reorder = text("reorderPages")) return parse_page_range(*reorder, page_count);
  if (const auto* keep = text("keepPages")) return parse_page_range(*keep, page_count);
  PageList pages;
  for (std::uint64_t page = 1; page <= page_count; ++page) pages.push_back(page);
  // Removal keeps the document's order and may leave an empty list. The text itself must still
  // name at least one page, as an empty selection is an error.
  if (const auto* remove = text("removePages")) {
    auto removed = parse_page_range(*remove, page_count);
    if (!removed) return std::unexpected(std::move(removed.error()));
    std::erase_if(pages, [&](std::uint64_t page) { return std::ranges::find(*removed, page) != removed->end(); });
  }
  return pages;
}

std::expected<std::vector<PageRotation>, std::string> parse_page_rotations(const nlohmann::json& arguments,
                                                                           std::uint64_t page_count) {
  std::vector<PageRotation> rotations;
  if (!arguments.is_object()) return rotations;
  const auto found = arguments.find("rotatePages");
  if (found == arguments.end() || !found->is_object()) return rotations;
  // nlohmann's objects iterate in byte order of their names.
  for (const auto& [name, value] : found->items()) {
    // A value that is not an integer, or is too large for a signed 64-bit one, counts as 0
    // degrees; its name is still parsed as a page range.
    std::int64_t angle = 0;
    if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
      angle = value.get<std::int64_t>();
    }
    // Brings the angle into 0 to 359, also for negative values, whose remainder is negative in
    // C++: -90 becomes 270 and gives 3 turns, 450 becomes 90 and gives 1.
    const std::int64_t reduced = ((angle % 360) + 360) % 360;
    if (reduced % 90 != 0) return std::unexpected(std::string(kInvalidRotation));
    auto pages = parse_page_range(name, page_count);
    if (!pages) return std::unexpected(std::move(pages.error()));
    rotations.push_back({std::move(*pages), static_cast<int>(reduced / 90)});
  }
  return rotations;
}

}  // namespace morvane::documents
