#pragma once

// The Google Docs tools: a document read as bounded Markdown, cut into
// numbered chunks the model reads one at a time or finds by search, and
// text appended at the document's end. Every call fetches the document
// anew; positions and lengths count Unicode scalar values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::web {

inline constexpr std::size_t kDocumentChunkChars = 6000;
inline constexpr std::string_view kDocumentQueryRequired = "query is required.";
inline constexpr std::string_view kDocumentChunkNotFound = "Document chunk {} was not found.";
inline constexpr std::string_view kDocsInsertionPointUnknown = "Unable to determine Google Docs insertion point.";

struct DocumentChunk {
  std::string text;  // trimmed, never empty
  std::uint64_t index = 0;
  std::uint64_t start_char = 0;  // the window that was cut
  std::uint64_t end_char = 0;
};

tools::ToolDescriptor get_document_tool_definition();
tools::ToolDescriptor search_document_tool_definition();
tools::ToolDescriptor read_document_chunk_tool_definition();
tools::ToolDescriptor append_document_text_tool_definition();

// Windows of at most 6000 characters, cut at the last blank line (else line
// end) of the window's second half when more follows.
std::vector<DocumentChunk> chunk_markdown(std::string_view markdown);

// {"chunkIndex", "startChar", "endChar", "preview"}.
nlohmann::json chunk_ref_json(const DocumentChunk& chunk);

// The whole document resource.
std::expected<nlohmann::json, std::string> fetch_google_document(std::string_view access_token,
                                                                 std::string_view document_id);

// The result of get_document for a fetched document (no request).
nlohmann::json google_docs_document_result(const nlohmann::json& document);

std::expected<nlohmann::json, std::string> google_docs_get_document(std::string_view access_token,
                                                                    std::string_view document_id);
std::expected<nlohmann::json, std::string> google_docs_search_document(std::string_view access_token,
                                                                       std::string_view document_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint64_t> max_results);
std::expected<nlohmann::json, std::string> google_docs_read_chunk(std::string_view access_token,
                                                                  std::string_view document_id,
                                                                  std::uint64_t chunk_index);

// Inserts the text (with a final line end) just before the body's last line
// end; returns the batch update's reply.
std::expected<nlohmann::json, std::string> google_docs_append_text(std::string_view access_token,
                                                                   std::string_view document_id, std::string text);

}  // namespace morvane::web
