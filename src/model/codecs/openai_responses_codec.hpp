#pragma once

// The OpenAI Responses wire form of a turn (OpenAI and Azure OpenAI): the
// request body, and the decoding of a reply into the provider-neutral turn.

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

// "input", "instructions", "tools", "tool_choice" and "text"; never "model".
std::expected<nlohmann::json, std::string> openai_responses_codec(const ModelTurnRequest& request);

// The endpoint config (already amended by request preparation) merged with
// the codec body, plus "model", "truncation" and the reasoning default.
std::expected<nlohmann::json, std::string> openai_responses_body(const ProviderEndpoint& endpoint,
                                                                 nlohmann::json codec_body);

// Sets {"effort": "medium"} when the entry is vacant.
void default_openai_reasoning(nlohmann::json& body);

std::vector<nlohmann::json> openai_tool_search_tool(const std::vector<ModelToolDefinition>& tools,
                                                    const ModelTurnRequest& request);

// Deferred function tools, each with "defer_loading": true.
nlohmann::json openai_function_tools(const std::vector<std::reference_wrapper<const ModelToolDefinition>>& tools);

nlohmann::json openai_media_part(std::string_view data_url);

// The text of a reply: "output_text", else its output message texts.
std::optional<std::string> prompt_text_of_output(const nlohmann::json& reply);

std::expected<ModelTurnResponse, std::string> openai_response_output(const nlohmann::json& reply);

// One "function_call" or client "tool_search_call" output item.
std::expected<ModelToolCall, std::string> openai_tool_search_call(const nlohmann::json& item);

inline constexpr std::string_view foreign_history_error =
    "context.recoverable: foreign provider history requires full compaction";
inline constexpr std::string_view tool_search_identity_error = "Tool search call has no identity";
inline constexpr std::string_view invalid_openai_items_error = "Invalid OpenAI journal items";
inline constexpr std::string_view tool_search_protocol_error =
    "context.recoverable: tool search result does not match its frozen protocol";
inline constexpr std::string_view body_not_object_error = "Model request body must be a JSON object";
inline constexpr std::string_view function_call_name_error = "Function call output is missing a name.";
inline constexpr std::string_view tool_search_call_error = "Unsupported or unidentified tool search call";

}  // namespace morvane::model
