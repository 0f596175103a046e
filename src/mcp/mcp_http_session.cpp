/*
 * Carries JSON-RPC messages to an MCP server as HTTP POSTs and turns the replies into a result
 * value or an error text. Every exchange goes through post, which builds the headers from the
 * session, bounds time and size, and stores a session id from the reply for the next POST.
 * initialize comes before other requests: it makes the handshake and then fills instructions and
 * tools from the paged tool list. Calls change next_id and session_id without locking, so threads
 * that share a session must take turns, for instance through the mutex in McpHttpHandle.
 */
#include "mcp/mcp_http_session.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "mcp/mcp_stdio_actor.hpp"
#include "net/net.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::mcp {
namespace {

// Refuses control characters except tab, above all CR and LF, which would end the header line and
// start another. The loop variable is unsigned so that bytes from 128 up pass; as signed chars
// they would be negative and fail the test.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c == 127)) return false;
  return true;
}

// Stricter than header_value_ok: bytes above 126 fail too, so a UTF-8 "é" (195, 169) passes there
// but not here.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// A reply is quoted by its head only: an error text is read by a person and
// goes into the run.
std::string reply_head(std::string_view text) {
  // A scalar takes at most 4 bytes in UTF-8, so 2048 bytes are enough for 512 scalars, and a body
  // of many megabytes is not handed on whole.
  return trimmed_excerpt(text.substr(0, kQuotedReplyScalars * 4), kQuotedReplyScalars, "…");
}

// Header names ignore case, so an entry with the same name in other letters is removed first and
// the last value set wins.
void set_header(net::HttpHeaders& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const net::HttpHeader& h) { return ascii_lower(h.name) == ascii_lower(name); });
  headers.push_back({std::move(name), std::move(value)});
}

std::expected<net::HttpHeaders, std::string> build_mcp_http_headers(
    const std::optional<std::string>& session_id, const std::vector<std::pair<std::string, std::string>>& custom) {
  net::HttpHeaders headers{{"Accept", "application/json, text/event-stream"},
                           {"Content-Type", "application/json"},
                           {"mcp-protocol-version", "2025-06-18"}};
  if (session_id) {
    // session_id is a public field that a caller may set, so it is checked here again although
    // post has tested the ids it stores.
    if (!header_value_ok(*session_id))
      return std::unexpected(fmt::format(fmt::runtime(kInvalidSessionId), "failed to parse header value"));
    set_header(headers, "mcp-session-id", *session_id);
  }
  // Custom headers go in last and may replace the ones above: a configured "accept" removes
  // "Accept", and "mcp-session-id" would displace the stored id.
  for (const auto& [name, value] : custom) {
    if (!net::is_http_token(name))
      return std::unexpected(fmt::format(fmt::runtime(kInvalidCustomHeader), name, "invalid HTTP header name"));
    if (!header_value_ok(value))
      return std::unexpected(fmt::format(fmt::runtime(kInvalidCustomHeaderValue), name, "failed to parse header value"));
    set_header(headers, name, value);
  }
  return headers;
}

// One POST; captures a session id the server hands out, whatever the status.
std::expected<net::HttpResponse, std::string> post(McpHttpSession& session, const nlohmann::json& message,
                                                   const async::CancellationToken* cancel = nullptr,
                                                   std::chrono::milliseconds wait = std::chrono::seconds(kMcpReplySeconds)) {
  auto headers = build_mcp_http_headers(session.session_id, session.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  net::HttpRequest request;
  request.method = "POST";
  request.url = session.url;
  request.headers = std::move(*headers);
  request.body = message.dump();
  // One silent server must not hold a start or a call for ever.
  request.total_timeout = wait;
  // Any custom header counts as a credential, since nothing here can tell a key from a harmless
  // value.
  request.carries_credentials = !session.headers.empty();
  // A stopped run aborts the transfer; one byte past the limit tells a reply
  // that is too large.
  auto response = cancel != nullptr ? net::send_http_request(std::move(request), kMcpHttpBodyLimit + 1, *cancel)
                                    : net::send_http_request(std::move(request), kMcpHttpBodyLimit + 1);
  if (!response) return std::unexpected(fmt::format(fmt::runtime(kHttpRequestFailed), session.url, response.error()));
  // The limit is 16 * 1,048,576 = 16,777,216 bytes: a body of exactly that size passes, and one
  // byte more is refused.
  if (response->body.size() > kMcpHttpBodyLimit) {
    std::uint64_t length = 0;
    const auto declared = net::find_header(response->headers, "Content-Length");
    // The declared length is quoted only when it parses and is itself above the limit. Otherwise
    // the text says "more than", because the transfer was cut off and the full size is unknown.
    if (declared && std::from_chars(declared->data(), declared->data() + declared->size(), length).ec == std::errc() &&
        length > kMcpHttpBodyLimit)
      return std::unexpected(fmt::format(fmt::runtime(kHttpTooLarge), session.url, length, kMcpHttpBodyLimit));
    return std::unexpected(fmt::format(fmt::runtime(kHttpTooLargeUnknown), session.url, kMcpHttpBodyLimit, kMcpHttpBodyLimit));
  }
  if (const auto id = net::find_header(response->headers, "Mcp-Session-Id")) {
    if (!visible_ascii(*id))
      return std::unexpected(fmt::format(fmt::runtime(kInvalidSessionIdHeader), "failed to convert header to a str"));
    // A blank id keeps the one already stored instead of erasing it.
    if (!trim_unicode_whitespace(*id).empty()) session.session_id = std::string(*id);
  }
  return response;
}

}  // namespace

// The first data line that is neither empty nor "[DONE]" decides the outcome, and the lines after
// it are not read. In "event: message", "data: {}" the first line is passed over and the second
// gives an empty object. Trimming also removes the "\r" of CRLF line ends.
std::expected<nlohmann::json, std::string> parse_mcp_sse_response(const std::string& body, const std::string& url) {
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
    // Without a further newline, end is npos and end + 1 wraps to 0, which would start over at the
    // same text for ever; hence the separate case.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("data:")) continue;
    const std::string_view data = trim_unicode_whitespace(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    auto parsed = json::parse_json_text(data);
    if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kSseInvalidJson), url, parsed.error(), reply_head(data)));
    return std::move(*parsed);
  }
  return std::unexpected(fmt::format(fmt::runtime(kSseNoData), url));
}

std::expected<nlohmann::json, std::string> McpHttpSession::request(const std::string& server_name,
                                                                   const std::string& method,
                                                                   const nlohmann::json& params,
                                                                   const async::CancellationToken* cancel) {
  const std::uint64_t id = next_id;
  // The id is used up even if the exchange fails, so a retry gets a new one. At the maximum it
  // stays put instead of wrapping to 0.
  if (next_id != UINT64_MAX) ++next_id;
  const nlohmann::json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  auto response = post(*this, message, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // Decoded before the status check because the error text quotes the body as well.
  const std::string body = decode_utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kHttpStatusFailed), url, response->status, reply_head(body)));
  const auto type = net::find_header(response->headers, "Content-Type");
  nlohmann::json value;
  // A substring test, so "text/event-stream; charset=utf-8" matches too. A missing or unprintable
  // type is read as a plain JSON body.
  if (type && visible_ascii(*type) && type->find("text/event-stream") != std::string_view::npos) {
    auto parsed = parse_mcp_sse_response(body, url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    value = std::move(*parsed);
  } else {
    if (trim_unicode_whitespace(body).empty()) return std::unexpected(fmt::format(fmt::runtime(kHttpEmpty), url));
    auto parsed = json::parse_json_text(body);
    if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kHttpInvalidJson), url, parsed.error(), reply_head(body)));
    value = std::move(*parsed);
  }
  if (!mcp_reply_matches(value, id)) return std::unexpected(fmt::format(fmt::runtime(kInvalidResponseId), method));
  // "result" is looked up first and wins if both members are present; a null result still counts
  // as an answer.
  if (const auto result = value.find("result"); result != value.end()) return *result;
  if (const auto failure = value.find("error"); failure != value.end()) return std::unexpected(failure->dump());
  return std::unexpected(fmt::format(fmt::runtime(kHttpInvalidResponse), method, server_name));
}

// Sent without a cancellation token, since the token that stopped the request would abort this
// POST too. The message has no "id" of its own, as JSON-RPC notifications get no reply; requestId
// names the request to drop.
void McpHttpSession::notify_cancelled(std::uint64_t id, std::string_view reason, std::chrono::milliseconds wait) {
  (void)post(*this,
             {{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"reason", std::string(reason)}, {"requestId", id}}}},
             nullptr, wait);
}

std::expected<void, std::string> McpHttpSession::initialize(const McpServerRecord& server) {
  auto init = request(server.name, "initialize", mcp_initialize_params());
  if (!init) return std::unexpected(fmt::format(fmt::runtime(kInitializeFailed), server.name, init.error()));
  const char* kInitialized = "notifications/initialized";
  auto notified = post(*this, {{"jsonrpc", "2.0"}, {"method", kInitialized}, {"params", nlohmann::json::object()}});
  // A refusing status is turned into an error here so that it shares the kFinalizeFailed text with
  // a failed transfer.
  if (notified && (notified->status < 200 || notified->status > 299))
    notified = std::unexpected(fmt::format(fmt::runtime(kNotificationRefused), kInitialized, notified->status));
  if (!notified) return std::unexpected(fmt::format(fmt::runtime(kFinalizeFailed), server.name, notified.error()));
  const std::string protocol = mcp_protocol_label(*init);
  instructions = mcp_instructions(*init);
  // instructions must be set before this call, because each discovered tool record gets them.
  // tools is replaced only after the whole listing succeeds.
  auto found = discover_mcp_tools(
      [&](const nlohmann::json& params) { return request(server.name, "tools/list", params); }, server.name,
      instructions, protocol);
  if (!found) return std::unexpected(std::move(found.error()));
  tools = std::move(*found);
  return {};
}

}  // namespace morvane::mcp
