#pragma once

// The OpenAI Responses client of the model service, for OpenAI and Azure
// OpenAI endpoints: sends a prepared body, returns the provider's reply
// object undecoded and writes the "openai" diagnostic lines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/codecs/openai_input_items.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/transport/model_http.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/shared_text.hpp"

namespace morvane::model {

// Every text and line these clients write has the endpoint's API key removed.
// `body_text`, when given, is the body's compact text and is sent as it is;
// `input`, when given, is what that text's "input" holds, which `body` then
// need not.
std::expected<nlohmann::json, std::string> openai_responses_request(const ModelHttpClient& client,
                                                                    const ProviderEndpoint& endpoint,
                                                                    const nlohmann::json& body,
                                                                    const async::CancellationToken& cancel,
                                                                    const SharedText& body_text = {},
                                                                    const OpenAiInputShape* input = nullptr);

// Deltas reach `sink` while the stream is read and stay forwarded on failure.
std::expected<nlohmann::json, std::string> openai_responses_stream(const ModelHttpClient& client,
                                                                   const ProviderEndpoint& endpoint,
                                                                   const nlohmann::json& body,
                                                                   const async::CancellationToken& cancel,
                                                                   TurnStreamSink& sink,
                                                                   std::string_view body_text = {},
                                                                   const OpenAiInputShape* input = nullptr);

// Writes the "response usage" line when the reply carries an input count.
void openai_usage_line(const nlohmann::json& reply, const KeyRedaction& redact = {});

// The one-line shape of a request body for the diagnostic lines.
std::string openai_request_shape_summary(const nlohmann::json& body);
std::string openai_request_shape_summary(const nlohmann::json& body, const OpenAiInputShape& input);
std::vector<std::string> openai_message_shapes(const nlohmann::json& input);
std::size_t openai_content_chars(const nlohmann::json& item);
std::vector<std::size_t> openai_image_part_sizes(const nlohmann::json& content);
std::size_t data_url_payload_chars(std::string_view text);

// Trimmed, and cut to 1500 characters with an ellipsis when longer.
std::string truncate_log_summary(std::string_view text);

}  // namespace morvane::model
