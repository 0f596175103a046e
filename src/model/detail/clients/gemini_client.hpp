#pragma once

// The Gemini client of the model service: one generateContent call, plain or
// streamed, returning the reply as Gemini's JSON (decoded by gemini_response).

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/transport/model_http.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

// Every text and line these calls write has the endpoint's API key removed.
// `body_text`, when given, is the body's compact text and is sent as it is.
std::expected<nlohmann::json, std::string> gemini_generate_content_request(const ModelHttpClient& client,
                                                                           const ProviderEndpoint& endpoint,
                                                                           const nlohmann::json& body,
                                                                           const async::CancellationToken& cancel,
                                                                           std::string_view body_text = {});

// Forwards text and tool calls through `sink` as they arrive and a closing
// Done after the stream; returns the reply assembled from the chunks.
std::expected<nlohmann::json, std::string> gemini_stream_generate_content(const ModelHttpClient& client,
                                                                          const ProviderEndpoint& endpoint,
                                                                          const nlohmann::json& body,
                                                                          const async::CancellationToken& cancel,
                                                                          TurnStreamSink& sink,
                                                                          std::string_view body_text = {});

// Writes the "response usage" line when the reply reports any usage count.
void gemini_usage_metadata(const nlohmann::json& response, std::string_view model, const KeyRedaction& redact = {});

// Trimmed, and cut to 1500 characters followed by "..." when longer.
std::string gemini_log_excerpt(std::string_view text);

// "contents={} tools={} system={} generation_config={}".
std::string gemini_request_summary(const nlohmann::json& body);

}  // namespace morvane::model
