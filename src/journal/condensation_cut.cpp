#include "journal/condensation_cut.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "journal/codecs.hpp"
#include "utils/utf8.hpp"

namespace morvane::journal {
namespace {

struct Text {
  nlohmann::json* value;
  // The object holding it and its member name, for the next window.
  const nlohmann::json* parent;
  std::string_view name;
};

void collect(nlohmann::json& value, const nlohmann::json* parent, std::string_view name, std::vector<Text>& out) {
  if (value.is_string()) {
    out.push_back({&value, parent, name});
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) collect(member, &value, key, out);
  } else if (value.is_array()) {
    for (auto& item : value) collect(item, &value, {}, out);
  }
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Where a tool that pages its own output goes on for the part left out: a
// document extract from the first character cut, PDF pages from the page
// whose text was cut.
std::string next_window(const Text& text, std::string_view head) {
  if (text.parent == nullptr || !text.parent->is_object() || text.name != "text") return {};
  if (auto offset = unsigned_member(*text.parent, "offsetCharacters"); offset && text.parent->contains("hasMore")) {
    return fmt::format(" (read them with offsetCharacters {})", *offset + count_scalars(head));
  }
  if (auto page = unsigned_member(*text.parent, "pageNumber"); page && *page > 0) {
    return fmt::format(" (read them with offsetPages {} and a smaller limitPages)", *page - 1);
  }
  return {};
}

std::size_t char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string cut_text(const Text& text, std::size_t keep) {
  const std::string& whole = text.value->get_ref<const std::string&>();
  const std::size_t head = char_start(whole, keep / 2);
  const std::size_t tail = char_start(whole, whole.size() - (keep - keep / 2));
  const std::string_view kept_head = std::string_view(whole).substr(0, head);
  return fmt::format("{}{}{}", kept_head,
                     fmt::format(fmt::runtime(condensation_cut_note), grouped_digits(tail - head),
                                 grouped_digits(whole.size()), next_window(text, kept_head)),
                     std::string_view(whole).substr(tail));
}

}  // namespace

std::string grouped_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string cut_for_condensation(const nlohmann::json& result, std::size_t keep) {
  std::string whole = journal_json_text(result);
  if (whole.size() <= keep) return whole;
  nlohmann::json copy = result;
  std::vector<Text> texts;
  collect(copy, nullptr, {}, texts);
  std::vector<std::size_t> sizes;
  for (const Text& text : texts) sizes.push_back(text.value->get_ref<const std::string&>().size());
  std::ranges::sort(sizes, std::greater<>());
  // The largest cap on each text's length that takes off enough: every text
  // longer than it keeps that many bytes.
  const std::size_t excess = whole.size() - keep;
  std::size_t cap = 0;
  std::size_t longer_total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    longer_total += sizes[i];
    const std::size_t next = i + 1 < sizes.size() ? sizes[i + 1] : 0;
    // With the cap at `next`, the first i+1 texts shed longer_total - (i+1)*next.
    if (longer_total - (i + 1) * next >= excess) {
      cap = (longer_total - excess) / (i + 1);
      break;
    }
  }
  for (const Text& text : texts) {
    if (text.value->get_ref<const std::string&>().size() > cap) *text.value = cut_text(text, cap);
  }
  return journal_json_text(copy);
}

}  // namespace morvane::journal
