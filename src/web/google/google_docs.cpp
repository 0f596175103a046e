/*
 * Reads a Google document as Markdown and offers it as a preview, as numbered chunks or as search
 * hits, and appends text to it. The read paths share one route: fetch the JSON, render it, then
 * split it with chunk_markdown, so equal Markdown gives equal chunk numbers across calls.
 * Searching and chunking work on byte offsets but report scalar positions, which the small UTF-8
 * helpers convert. Appending skips the rendering: it first asks the API where the body ends, then
 * posts an insertion there.
 */
#include "web/google/google_docs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tools/builtin_definitions.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "web/google/google_docs_markdown.hpp"
#include "web/google/google_request.hpp"

namespace morvane::web {
namespace {

// 3000: no chosen cut comes earlier, so a window that is split still covers at least half its
// size.
constexpr std::size_t kEarliestCut = kDocumentChunkChars / 2;
constexpr std::size_t kPreviewChars = 220;
constexpr std::size_t kMarkdownPreviewChars = 12000;
constexpr std::size_t kMaxChunkRefs = 200;
// This default and the maximum below are repeated as literals in the schema of
// search_document_tool_definition; keep them in step.
constexpr std::uint64_t kDefaultResults = 10;
constexpr std::uint64_t kMaxResults = 50;
constexpr std::size_t kSnippetContext = 260;

const nlohmann::json kText = {{"type", "string"}};

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the scalar whose lead byte this is (valid UTF-8).
std::size_t scalar_bytes(char lead) {
  // Without the cast, a signed char would make every byte from 0x80 up negative and thus count as
  // one byte long. For "é", the lead byte 0xC3 is below 0xE0 and gives 2.
  const auto c = static_cast<unsigned char>(lead);
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

nlohmann::json member_or_null(const nlohmann::json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found == document.end() ? nlohmann::json() : *found;
}

nlohmann::json document_heading(const nlohmann::json& document) {
  return {{"documentId", member_or_null(document, "documentId")},
          {"title", member_or_null(document, "title")},
          {"revisionId", member_or_null(document, "revisionId")}};
}

std::string document_path(std::string_view document_id) {
  // Encoding keeps the id within one segment, so the ":batchUpdate" suffix added by the append
  // call stays outside it.
  return "/v1/documents/" + percent_encode_path_segment(document_id);
}

// A document fetched and rendered, with its chunks.
struct RenderedDocument {
  // The chunks hold copies of their text, not views into markdown, so the struct can be moved
  // freely.
  nlohmann::json document;
  std::string markdown;
  std::vector<DocumentChunk> chunks;
};

std::expected<RenderedDocument, std::string> fetch_rendered(std::string_view access_token,
                                                            std::string_view document_id) {
  auto document = fetch_google_document(access_token, document_id);
  if (!document) return std::unexpected(std::move(document.error()));
  RenderedDocument rendered{std::move(*document), {}, {}};
  rendered.markdown = google_docs_to_markdown(rendered.document);
  rendered.chunks = chunk_markdown(rendered.markdown);
  return rendered;
}

// Walks valid UTF-8 keeping the scalar offset of a byte offset, forward only.
struct ScalarCursor {
  std::string_view text;
  std::size_t byte = 0;
  std::uint64_t scalar = 0;
  // Adds one for each lead byte passed: in "aéb", advancing from 0 to byte 3 gives 2. A target
  // behind the cursor changes nothing, so callers must ask in ascending order; in return a series
  // of lookups scans the text only once.
  std::uint64_t advance_to(std::size_t target) {
    for (; byte < target; ++byte)
      if (!continuation(text[byte])) ++scalar;
    return scalar;
  }
};

// Steps back over continuation bytes until a lead byte, stopping at the start of the text. In
// "aéb", one step back from byte 3 lands on byte 2, inside "é", and goes on to byte 1.
std::size_t back_scalars(std::string_view text, std::size_t byte, std::size_t count) {
  for (std::size_t moved = 0; moved < count && byte > 0; ++moved) {
    --byte;
    while (byte > 0 && continuation(text[byte])) --byte;
  }
  return byte;
}

// byte must be the start of a scalar and the text valid UTF-8, since each step trusts the lead
// byte for its length; then it stops exactly at the end at the latest.
std::size_t forward_scalars(std::string_view text, std::size_t byte, std::size_t count) {
  for (std::size_t moved = 0; moved < count && byte < text.size(); ++moved) byte += scalar_bytes(text[byte]);
  return byte;
}

}  // namespace

tools::ToolDescriptor get_document_tool_definition() {
  return tools::read_only_tool_definition("internal.google_drive.get_document",
                   "Fetch a Google Docs document and return title plus a bounded Markdown preview.",
                   tools::object_schema({{"documentId", kText}}, {"documentId"}));
}

tools::ToolDescriptor search_document_tool_definition() {
  return tools::read_only_tool_definition(
      "internal.google_drive.search_document",
      "Search a Google Docs document and return bounded Markdown snippets with chunk references.",
      tools::object_schema({{"documentId", kText},
                     {"query", kText},
                     {"maxResults", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}}}},
                    {"documentId", "query"}));
}

tools::ToolDescriptor read_document_chunk_tool_definition() {
  return tools::read_only_tool_definition("internal.google_drive.read_document_chunk",
                   "Read one bounded Markdown chunk from a Google Docs document.",
                   tools::object_schema({{"documentId", kText},
                                  {"chunkIndex", {{"type", "integer"}, {"minimum", 0}}}},
                                 {"documentId", "chunkIndex"}));
}

tools::ToolDescriptor append_document_text_tool_definition() {
  return tools::write_tool_definition("internal.google_drive.append_document_text",
                                      "Append text to the end of a Google Docs document.",
                                      tools::object_schema({{"documentId", kText}, {"text", kText}}, {"documentId", "text"}));
}

std::vector<DocumentChunk> chunk_markdown(std::string_view markdown) {
  std::vector<DocumentChunk> chunks;
  // Byte offsets of the window's scalars: offsets[k] is where scalar p + k begins.
  std::vector<std::size_t> offsets;
  offsets.reserve(kDocumentChunkChars + 1);
  std::size_t byte = 0;
  std::uint64_t p = 0;
  // Each round first skips line ends, which therefore belong to no window. A line end is one byte
  // and one scalar, so byte and p move together and keep naming the same place.
  for (;;) {
    while (byte < markdown.size() && markdown[byte] == '\n') ++byte, ++p;
    if (byte >= markdown.size()) break;
    offsets.assign(1, byte);
    std::size_t end_byte = byte;
    // Stops at 6001 offsets: the starts of 6000 scalars plus the end of the last one, so
    // offsets[cut] below is valid even for a full window.
    while (offsets.size() <= kDocumentChunkChars && end_byte < markdown.size()) {
      end_byte += scalar_bytes(markdown[end_byte]);
      offsets.push_back(end_byte);
    }
    // The number of scalars in the window. It is at least 1 because byte was inside the text, so
    // each round moves forward and the loop ends.
    std::size_t cut = offsets.size() - 1;
    // A shorter window, or one that reaches the end of the text, is taken whole.
    if (cut == kDocumentChunkChars && end_byte < markdown.size()) {
      std::optional<std::size_t> line_end;
      std::optional<std::size_t> blank_line;
      // Searches backwards from 5999 to 3000. The first line end met is remembered, but the search
      // goes on for a blank line, which wins even if it lies earlier: with a line end at 5900 and
      // two in a row at 4199 and 4200, the cut is 4200. The line end at the cut opens the next
      // round, where it is skipped.
      for (std::size_t k = kDocumentChunkChars - 1; k >= kEarliestCut && !blank_line; --k) {
        if (markdown[offsets[k]] != '\n') continue;
        if (markdown[offsets[k - 1]] == '\n') blank_line = k;
        if (!line_end) line_end = k;
      }
      // With no line end in the second half, the window is cut at its full 6000 scalars, possibly
      // inside a word.
      cut = blank_line ? *blank_line : line_end.value_or(kDocumentChunkChars);
    }
    const std::string_view text =
        trim_unicode_whitespace(markdown.substr(offsets[0], offsets[cut] - offsets[0]));
    // A window of white space alone makes no chunk, yet p and byte still pass it. The index is the
    // vector's size before the push, so numbers stay without gaps and equal the position in the
    // vector.
    if (!text.empty())
      chunks.push_back({std::string(text), chunks.size(), p, p + cut});
    p += cut;
    byte = offsets[cut];
  }
  return chunks;
}

nlohmann::json chunk_ref_json(const DocumentChunk& chunk) {
  return {{"chunkIndex", chunk.index},
          {"startChar", chunk.start_char},
          {"endChar", chunk.end_char},
          {"preview", collapse_whitespace(cut_to_scalars(chunk.text, kPreviewChars))}};
}

std::expected<nlohmann::json, std::string> fetch_google_document(std::string_view access_token,
                                                                 std::string_view document_id) {
  return google_api_get(access_token, endpoints::OutsideService::GoogleDocs, document_path(document_id), {});
}

nlohmann::json google_docs_document_result(const nlohmann::json& document) {
  const std::string markdown = google_docs_to_markdown(document);
  const auto chunks = chunk_markdown(markdown);
  const std::string_view preview = cut_to_scalars(markdown, kMarkdownPreviewChars);
  const std::size_t returned = count_scalars(preview);
  // The preview is a prefix of the Markdown, so only the rest is counted anew: for 15000
  // characters, 12000 + 3000.
  const std::size_t total = returned + count_scalars(std::string_view(markdown).substr(preview.size()));
  nlohmann::json refs = nlohmann::json::array();
  // Only the references are capped, while totalChunks still gives the full number: 250 chunks give
  // 200 references and chunkRefsTruncated true. Later chunks can still be read by index.
  for (std::size_t i = 0; i < chunks.size() && i < kMaxChunkRefs; ++i) refs.push_back(chunk_ref_json(chunks[i]));
  nlohmann::json result = document_heading(document);
  // returnedChunkRefs is evaluated before refs is moved into chunks, so that order must stay.
  result.update({{"markdown", preview},
                 {"returnedChars", returned},
                 {"totalChars", total},
                 {"truncated", returned < total},
                 {"chunkSizeChars", kDocumentChunkChars},
                 {"totalChunks", chunks.size()},
                 {"returnedChunkRefs", refs.size()},
                 {"chunkRefsTruncated", chunks.size() > kMaxChunkRefs},
                 {"chunks", std::move(refs)}});
  return result;
}

std::expected<nlohmann::json, std::string> google_docs_get_document(std::string_view access_token,
                                                                    std::string_view document_id) {
  auto document = fetch_google_document(access_token, document_id);
  if (!document) return std::unexpected(std::move(document.error()));
  return google_docs_document_result(*document);
}

std::expected<nlohmann::json, std::string> google_docs_search_document(std::string_view access_token,
                                                                       std::string_view document_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint64_t> max_results) {
  const std::string_view trimmed = trim_unicode_whitespace(query);
  // Refused before any request is made. An empty needle would also match without moving the search
  // forward, filling the result with the same position.
  if (trimmed.empty()) return std::unexpected(std::string(kDocumentQueryRequired));
  auto rendered = fetch_rendered(access_token, document_id);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // A view into rendered, which must stay in place until the snippets are copied out.
  const std::string_view markdown = rendered->markdown;
  // Out-of-range values are clamped, not refused: 0 becomes 1, 500 becomes 50, and no value means
  // 10.
  const std::uint64_t limit = max_results ? std::clamp<std::uint64_t>(*max_results, 1, kMaxResults) : kDefaultResults;
  // Offsets found here are used on the original Markdown, which holds because lowering ASCII
  // letters keeps every byte position. Letters outside ASCII match only in the same case.
  const std::string haystack = ascii_lower(markdown);
  const std::string needle = ascii_lower(trimmed);
  const std::uint64_t query_chars = count_scalars(needle);

  nlohmann::json matches = nlohmann::json::array();
  ScalarCursor cursor{markdown};
  // The search resumes after the whole match, so hits do not overlap: "aa" in "aaaa" is found at 0
  // and 2. The rising offsets are also what the forward-only cursor needs.
  for (std::size_t at = haystack.find(needle); at != std::string::npos && matches.size() < limit;
       at = haystack.find(needle, at + needle.size())) {
    const std::uint64_t start = cursor.advance_to(at);
    const std::uint64_t end = start + query_chars;
    nlohmann::json chunk_index;
    for (const auto& chunk : rendered->chunks)
      if (chunk.start_char <= start && start < chunk.end_char) {
        chunk_index = chunk.index;
        break;
      }
    // Up to 260 characters of context on each side, taken from the original text so its case is
    // kept. startChar and endChar mark the match itself, not the snippet.
    const std::size_t from = back_scalars(markdown, at, kSnippetContext);
    const std::size_t to = forward_scalars(markdown, at + needle.size(), kSnippetContext);
    matches.push_back({{"chunkIndex", std::move(chunk_index)},
                       {"startChar", start},
                       {"endChar", end},
                       {"snippet", trim_unicode_whitespace(markdown.substr(from, to - from))}});
  }
  nlohmann::json result = document_heading(rendered->document);
  result.update({{"query", trimmed},
                 {"returnedResults", matches.size()},
                 {"maxResults", limit},
                 {"totalChunks", rendered->chunks.size()},
                 {"matches", std::move(matches)}});
  return result;
}

std::expected<nlohmann::json, std::string> google_docs_read_chunk(std::string_view access_token,
                                                                  std::string_view document_id,
                                                                  std::uint64_t chunk_index) {
  auto rendered = fetch_rendered(access_token, document_id);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  const auto& chunks = rendered->chunks;
  // Checked before indexing; a document with no text has no chunks, so even index 0 ends here.
  if (chunk_index >= chunks.size()) return std::unexpected(fmt::format(fmt::runtime(kDocumentChunkNotFound), chunk_index));
  const DocumentChunk& chunk = chunks[chunk_index];
  nlohmann::json result = document_heading(rendered->document);
  // returnedChars counts the trimmed text, so it can be less than endChar minus startChar. The
  // neighbour indexes are null at either end, which also keeps 0 - 1 from wrapping around.
  result.update(
      {{"chunkIndex", chunk.index},
       {"startChar", chunk.start_char},
       {"endChar", chunk.end_char},
       {"returnedChars", count_scalars(chunk.text)},
       {"totalChars", count_scalars(rendered->markdown)},
       {"totalChunks", chunks.size()},
       {"previousChunkIndex", chunk_index == 0 ? nlohmann::json() : nlohmann::json(chunk_index - 1)},
       {"nextChunkIndex", chunk_index + 1 < chunks.size() ? nlohmann::json(chunk_index + 1) : nlohmann::json()},
       {"markdown", chunk.text}});
  return result;
}

std::expected<nlohmann::json, std::string> google_docs_append_text(std::string_view access_token,
                                                                   std::string_view document_id, std::string text) {
  // The field mask limits the reply to the end indexes, since the text itself is not needed.
  auto ends = google_api_get(access_token, endpoints::OutsideService::GoogleDocs, document_path(document_id),
                             {{"fields", "body/content/endIndex"}});
  if (!ends) return std::unexpected(std::move(ends.error()));
  std::optional<std::int64_t> last;
  const nlohmann::json* content = nullptr;
  if (ends->is_object() && ends->contains("body") && (*ends)["body"].is_object() &&
      (*ends)["body"].contains("content") && (*ends)["body"]["content"].is_array())
    content = &(*ends)["body"]["content"];
  if (content != nullptr)
    for (const auto& element : *content) {
      // Elements without a usable endIndex are passed over; the largest of the others is kept,
      // whatever their order.
      if (!element.is_object() || !element.contains("endIndex")) continue;
      const nlohmann::json& index = element["endIndex"];
      std::optional<std::int64_t> value;
      // nlohmann counts unsigned numbers as integers too, so they are excluded here and handled
      // below, where values too large for int64_t are ignored.
      if (index.is_number_integer() && !index.is_number_unsigned()) value = index.get<std::int64_t>();
      if (index.is_number_unsigned() && index.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        value = static_cast<std::int64_t>(index.get<std::uint64_t>());
      if (value && (!last || *value > *last)) last = value;
    }
  // Without an end index nothing is written.
  if (!last) return std::unexpected(std::string(kDocsInsertionPointUnknown));
  // endIndex is exclusive, so one less is the place of the final line end: 25 gives 24. The lower
  // bound of 2 keeps the result at 1 or more, as index 0 of a body is not inside a paragraph.
  // These are the API's own UTF-16 indexes, not the scalar positions used for chunks.
  const std::int64_t insert_at = std::max<std::int64_t>(*last, 2) - 1;
  // The added line end leaves an empty last line, so a following append starts on its own line;
  // text that already ends in one is not given a second.
  if (text.empty() || text.back() != '\n') text += '\n';
  nlohmann::json insert = {{"location", {{"index", insert_at}}}, {"text", std::move(text)}};
  // The explicit array() matters: with plain braces, nlohmann would read the single key-value pair
  // as an object, while the API expects a list of requests.
  const nlohmann::json body = {
      {"requests", nlohmann::json::array({nlohmann::json{{"insertText", std::move(insert)}}})}};
  auto request = google_request(
      "POST", google_url(endpoints::OutsideService::GoogleDocs, document_path(document_id) + ":batchUpdate"),
      access_token);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  return google_json_request(std::move(request), access_token);
}

}  // namespace morvane::web
