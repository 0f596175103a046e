/*
 * Builds and reads the JSON-RPC messages of MCP without doing any transport itself.
 * mcp_request_line and read_mcp_reply_line handle messages of one text line, while the other
 * functions work on parsed JSON and so also serve the HTTP session. For the tool list,
 * discover_mcp_tools fetches pages through a callback, read_mcp_tool_page turns each page into
 * records, and parse_mcp_tool_annotations gives each record its effect. Nothing is kept between
 * calls.
 */
#include "mcp/mcp_messages.hpp"

#include <fmt/format.h>

#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::mcp {
namespace {

// A member of another type counts as absent, so a numeric title is dropped and not reported.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

bool mcp_reply_matches(const nlohmann::json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  const auto found = value.find("id");
  if (found == value.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  // A value built in code can be signed yet positive, so it is accepted here. The sign is tested
  // first because -1 read as unsigned would equal the largest id. A string such as "7" does not
  // match 7.
  if (found->is_number_integer()) return found->get<std::int64_t>() >= 0 && found->get<std::uint64_t>() == id;
  return false;
}

// dump() without an indent writes no line breaks and escapes those inside strings, so the message
// stays on one line. The line end itself is not added.
std::string mcp_request_line(std::uint64_t id, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

// build_mcp_http_headers sends the same protocol version in a header; change both together.
nlohmann::json mcp_initialize_params() {
  return {{"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "quillet"}, {"version", "0.1.0"}}},
          {"protocolVersion", "2025-06-18"}};
}

std::optional<std::string> mcp_instructions(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto text = string_member(result, "instructions");
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string mcp_protocol_label(const nlohmann::json& result) {
  if (!result.is_object()) return "unknown";
  return string_member(result, "protocolVersion").value_or("unknown");
}

std::expected<McpToolPage, std::string> read_mcp_tool_page(const nlohmann::json& result, const std::string& server_name,
                                                           const std::optional<std::string>& instructions) {
  const nlohmann::json* tools = nullptr;
  if (result.is_object()) {
    const auto found = result.find("tools");
    if (found != result.end() && found->is_array()) tools = &*found;
  }
  if (tools == nullptr) return std::unexpected(fmt::format(fmt::runtime(kInvalidToolsList), server_name));
  McpToolPage page;
  // One tool without a usable name refuses the whole page, including the good tools before it.
  for (const auto& tool : *tools) {
    if (!tool.is_object() || !string_member(tool, "name"))
      return std::unexpected(fmt::format(fmt::runtime(kToolWithoutName), server_name));
    tools::McpToolRecord record;
    record.name = tool["name"].get<std::string>();
    record.title = string_member(tool, "title");
    record.description = string_member(tool, "description");
    record.server_instructions = instructions;
    const auto schema = tool.find("inputSchema");
    // A tool without a schema gets "{}", which in JSON Schema accepts any input.
    record.input_schema_json = schema == tool.end() ? "{}" : schema->dump();
    const auto annotations = tool.find("annotations");
    if (annotations != tool.end()) record.annotations_json = annotations->dump();
    record.effect = parse_mcp_tool_annotations(annotations == tool.end() ? nullptr : &*annotations);
    page.tools.push_back(std::move(record));
  }
  // A cursor that is not a string is treated as absent and so ends the listing.
  if (const auto cursor = result.find("nextCursor"); cursor != result.end() && cursor->is_string())
    page.next_cursor = cursor->get<std::string>();
  return page;
}

std::expected<std::vector<tools::McpToolRecord>, std::string> discover_mcp_tools(
    const std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& params)>& list_page,
    const std::string& server_name, const std::optional<std::string>& instructions, const std::string& protocol) {
  std::vector<tools::McpToolRecord> collected;
  nlohmann::json params = nlohmann::json::object();
  for (std::size_t page_count = 0;; ++page_count) {
    // A server that keeps handing out cursors must not hold a start for ever.
    if (page_count == kMaxToolPages)
      return std::unexpected(fmt::format(fmt::runtime(kTooManyToolPages), server_name, kMaxToolPages));
    auto listed = list_page(params);
    if (!listed) return std::unexpected(fmt::format(fmt::runtime(kListToolsFailed), server_name, listed.error()));
    auto page = read_mcp_tool_page(*listed, server_name, instructions);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& tool : page->tools) collected.push_back(std::move(tool));
    if (!page->next_cursor) break;
    params = nlohmann::json{{"cursor", *page->next_cursor}};
  }
  // A server that lists no tools at all counts as a failure, not as an empty success.
  if (collected.empty()) return std::unexpected(fmt::format(fmt::runtime(kNoToolsDiscovered), server_name, protocol));
  return collected;
}

// An empty optional means the line holds no answer to this request and the caller should read on.
// For id 7, a line with id 6 gives that, one with id 7 and a "result" gives the result, and one
// with id 7 and an "error" gives its JSON as error text.
std::optional<McpReply> read_mcp_reply_line(std::string_view line, std::uint64_t id, const std::string& method) {
  if (!validate_utf8(line)) return std::unexpected(kInvalidUtf8);
  const std::string_view text = trim_unicode_whitespace(line);
  if (text.empty()) return std::nullopt;
  // The fast parser on the hot path; the strict reader only names a fault.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    auto parsed = ::morvane::json::parse_json_text(text);
    // Should the strict reader accept what the fast parser refused, there is no fault text to
    // quote and the fixed words stand in.
    return std::unexpected(fmt::format(fmt::runtime(kStdoutNotJson), parsed ? "invalid JSON" : parsed.error(), text));
  }
  if (!mcp_reply_matches(value, id)) return std::nullopt;
  if (const auto result = value.find("result"); result != value.end()) return *result;
  if (const auto failure = value.find("error"); failure != value.end()) return std::unexpected(failure->dump());
  return std::unexpected(fmt::format(fmt::runtime(kInvalidResponse), method));
}

// Yields "may_write" whenever the hints are absent, malformed or undecided, so a tool counts as
// read-only only if it says so clearly. The hints come as an object by name or as an array of four
// in the order of kNames.
std::string parse_mcp_tool_annotations(const nlohmann::json* annotations) {
  constexpr const char* kMayWrite = "may_write";
  if (annotations == nullptr) return kMayWrite;
  // readOnlyHint, destructiveHint, idempotentHint, openWorldHint
  std::optional<bool> hints[4];
  static constexpr const char* kNames[4] = {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"};
  auto take = [](const nlohmann::json& value, std::optional<bool>& hint) {
    // Null leaves the hint unset and is no error; any other value that is not a boolean discards
    // all hints.
    if (value.is_null()) return true;
    if (!value.is_boolean()) return false;
    hint = value.get<bool>();
    return true;
  };
  if (annotations->is_object()) {
    for (int i = 0; i < 4; ++i) {
      const auto found = annotations->find(kNames[i]);
      if (found != annotations->end() && !take(*found, hints[i])) return kMayWrite;
    }
  } else if (annotations->is_array() && annotations->size() == 4) {
    for (int i = 0; i < 4; ++i)
      if (!take((*annotations)[i], hints[i])) return kMayWrite;
  } else {
    return kMayWrite;
  }
  // Destructive is tested first, so [true, true, null, null] gives "destructive" although it also
  // claims to be read-only. The last two hints are checked for their type but do not change the
  // effect.
  if (hints[1] == true) return "destructive";
  if (hints[0] == true) return "read_only";
  return kMayWrite;
}

}  // namespace morvane::mcp
