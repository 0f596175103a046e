#pragma once

// The Gmail tools: the latest messages with their senders and subjects, and
// one message or thread as a compact summary with one decoded, tag-free and
// bounded text body. Raw MIME, base64 bodies and transport headers stay out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"
#include "web/google/gmail_records.hpp"

namespace morvane::web {

inline constexpr std::size_t kGmailTextBound = 4000;
inline constexpr std::string_view kGmailThreadNote =
    "Payload is compacted: transport/authentication headers, raw MIME parts, and base64 bodies are omitted.";

struct GmailTextPart {
  std::string mime_type;  // as received
  std::string text;
};

tools::ToolDescriptor latest_messages_tool_definition();

std::expected<nlohmann::json, std::string> gmail_latest_messages(std::string_view access_token);
std::expected<nlohmann::json, std::string> gmail_message_metadata(std::string_view access_token,
                                                                  std::string_view message_id);
std::expected<nlohmann::json, std::string> gmail_get_message(std::string_view access_token,
                                                             std::string_view message_id);
std::expected<nlohmann::json, std::string> gmail_get_thread(std::string_view access_token,
                                                            std::string_view thread_id);

nlohmann::json gmail_message_summary(GmailMessageMetadata message);

// Pre-order walk: usable text/plain and text/html nodes, decoded, HTML
// tags stripped, white space collapsed.
void collect_gmail_text_parts(const GmailMessagePayload& payload, std::vector<GmailTextPart>& plain,
                              std::vector<GmailTextPart>& html);

// base64url with or without padding, strictly, to valid UTF-8; else nothing.
std::optional<std::string> decode_gmail_body_data(std::string_view data);

}  // namespace morvane::web
