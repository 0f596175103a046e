#pragma once

// The Anthropic Messages wire form of a turn: the request body (with the
// thinking and effort checks of each model family), the decoding of a reply
// into the provider-neutral turn, and the request-shape counts of the
// client's diagnostic lines.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::model {

// The body of a Messages request, without "stream"; the endpoint's config is
// the one request preparation adjusted. No body on any failure.
std::expected<nlohmann::json, std::string> anthropic_codec(const ProviderEndpoint& endpoint,
                                                           const ModelTurnRequest& request);

std::expected<ModelTurnResponse, std::string> anthropic_response(const nlohmann::json& reply);

// Saturating counts of what a request body carries.
struct AnthropicShapeCounters {
  std::uint64_t text_chars = 0;
  std::uint64_t typed_media_count = 0;
  std::uint64_t typed_media_base64_chars = 0;
  std::uint64_t suspected_inline_base64_chars = 0;

  friend bool operator==(const AnthropicShapeCounters&, const AnthropicShapeCounters&) = default;
};

void anthropic_request_shape_walk(const nlohmann::json& value, AnthropicShapeCounters& counters);

// {"type": "text", "text": text}
nlohmann::json anthropic_text_block(std::string_view text);

// An image block for the four image types the provider reads, a placeholder
// text block for any other media type; a failure for an unusable data URL.
std::expected<nlohmann::json, std::string> anthropic_media_block(std::string_view data_url);

nlohmann::json anthropic_tools(const std::vector<ModelToolDefinition>& tools);
// The same tool objects with "defer_loading": true.
nlohmann::json anthropic_deferred_tools(const std::vector<ModelToolDefinition>& tools);

// Appends one {"type": "tool_reference", "tool_name": ...} per definition.
void anthropic_tool_references(nlohmann::json& blocks,
                               const std::vector<std::reference_wrapper<const ModelToolDefinition>>& definitions);

std::expected<ModelToolCall, std::string> anthropic_tool_use_block(const nlohmann::json& block);

// Base64 runs of 1024 characters or more behind ";base64," or a "data" key.
std::uint64_t inline_base64_chars(std::string_view text);

inline constexpr std::string_view anthropic_provider_error =
    "Only Anthropic endpoints can build Anthropic Messages requests.";
inline constexpr std::string_view anthropic_config_error = "Anthropic endpoint config must be a JSON object.";
inline constexpr std::string_view anthropic_system_media_error =
    "Anthropic system messages do not support media attachments.";
inline constexpr std::string_view anthropic_journal_item_error = "Invalid Anthropic journal item";
inline constexpr std::string_view anthropic_role_error = "Invalid Anthropic message role";
inline constexpr std::string_view anthropic_tool_name_error = "Anthropic tool_use block is missing a name.";
inline constexpr std::uint64_t anthropic_default_max_tokens = 4096;

}  // namespace morvane::model
