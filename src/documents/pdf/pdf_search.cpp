/*
 * Finds a query in the text of a PDF, page by page, and returns each hit with its page number,
 * offset and a short snippet. Arguments are checked before access is sought, so a call without a
 * query fails before the file is touched. Pages are searched separately, so a phrase that runs
 * over a page break is not found. The search stops as soon as the result limit is reached.
 */
#include "documents/pdf/pdf_search.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_opening.hpp"
#include "documents/pdf/detail/pdf_reading.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_path_access.hpp"
#include "utils/text.hpp"

namespace morvane::documents {

namespace {

constexpr std::int64_t kDefaultMaxResults = 50;
// Counted in bytes on each side of the match, not in characters.
constexpr std::size_t kSnippetContext = 120;

// Moves back over UTF-8 continuation bytes (10xxxxxx) so that a cut does not split a character. In
// the two bytes C3 A9, a position on A9 moves to C3. The end of the text is already a boundary and
// is left alone.
std::size_t back_to_boundary(std::string_view text, std::size_t pos) {
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string snippet(std::string_view text, std::size_t match, std::size_t length) {
  // A match at 300 of length 5 in 1000 bytes gives the range 180 to 425; a match at 50 starts at
  // 0, as the subtraction would wrap below zero.
  std::size_t start = match < kSnippetContext ? 0 : std::min(match - kSnippetContext, text.size());
  std::size_t end = std::min(match + length + kSnippetContext, text.size());
  start = back_to_boundary(text, start);
  end = back_to_boundary(text, end);
  std::string out(text.substr(start, end - start));
  std::ranges::replace(out, '\n', ' ');
  return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> search_pdf_text(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  if (!trimmed_text_argument(arguments, "path")) return std::unexpected(std::string(kPdfPathRequired));
  const auto query = trimmed_text_argument(arguments, "query");
  if (!query) return std::unexpected(std::string(kPdfSearchRequiresQuery));
  auto access = detail::authorized_pdf_argument(context, grants, arguments);
  if (!access) return std::unexpected(std::move(access.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*access)) return std::move(*answer);
  const auto& file = std::get<AuthorizedPdf>(*access);
  const std::int64_t max_results =
      std::clamp<std::int64_t>(detail::integer_argument(arguments, "maxResults").value_or(kDefaultMaxResults), 1, 200);
  bool case_sensitive = false;
  // The path check above has already shown that arguments is an object.
  if (const auto found = arguments.find("caseSensitive"); found != arguments.end() && found->is_boolean()) {
    case_sensitive = found->get<bool>();
  }
  // No page span is passed, unlike in the preview, since the search may reach the last page.
  auto opened = detail::open_pdf(file.path, &file.authorization.pins, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*opened)) return std::move(*answer);
  auto& [bytes, backend, document] = std::get<detail::OpenedPdf>(*opened);

  // Lowering just the ASCII letters keeps byte lengths, so a position in haystack is also valid in
  // text. Accented letters must match in case.
  const std::string needle = case_sensitive ? *query : ascii_lower(*query);
  nlohmann::json results = nlohmann::json::array();
  const auto limit = static_cast<std::size_t>(max_results);
  for (std::uint32_t index = 0; index < document.page_count() && results.size() < limit; ++index) {
    if (index > 0) backend.yield_to_waiters();
    const std::string text = detail::pdf_page_text(document, index);
    const std::string haystack = case_sensitive ? text : ascii_lower(text);
    // Resumes after the whole match: "aa" in "aaaa" is found at 0 and 2. The step moves forward
    // because the query is not blank.
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
      // The offset counts bytes within this page's text, and the snippet comes from the original
      // text, so it keeps its case.
      results.push_back({{"pageNumber", index + 1}, {"offset", at}, {"snippet", snippet(text, at, query->size())}});
      if (results.size() >= limit) break;
    }
  }
  auto info = detail::pdf_document_info(file.path, bytes, document);
  if (!info) return std::unexpected(std::move(info.error()));
  // Worked out before results is moved into the answer.
  const bool truncated = results.size() >= limit;
  return nlohmann::json{{"document", std::move(*info)},
                        {"maxResults", max_results},
                        {"query", *query},
                        {"results", std::move(results)},
                        {"truncated", truncated}};
}

}  // namespace morvane::documents
