#pragma once

// The Anthropic Messages client of the model service: sends a prepared body,
// returns the provider's reply object undecoded (the caller decodes it with
// anthropic_response) and writes the "anthropic" diagnostic lines.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/transport/model_http.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

// Every text and line these clients write has the endpoint's API key removed.
// `body_text`, when given, is the body's compact text and is sent as it is.
std::expected<nlohmann::json, std::string> anthropic_messages_request(const ModelHttpClient& client,
                                                                      const ProviderEndpoint& endpoint,
                                                                      const nlohmann::json& body,
                                                                      const async::CancellationToken& cancel,
                                                                      std::string_view body_text = {});

// Sends the body with "stream": true; deltas reach `sink` while the stream
// is read and stay forwarded on failure. The reply is assembled from the
// stream in the plain reply's shape.
std::expected<nlohmann::json, std::string> anthropic_messages_stream(const ModelHttpClient& client,
                                                                     const ProviderEndpoint& endpoint,
                                                                     const nlohmann::json& body,
                                                                     const async::CancellationToken& cancel,
                                                                     TurnStreamSink& sink,
                                                                     std::string_view body_text = {});

// Writes the "response usage" line when the reply has a "usage" object.
void anthropic_usage_line(const nlohmann::json& reply, const KeyRedaction& redact = {});

// "messages={} tools={} system={} thinking={} text_chars={} ..." of a body.
std::string anthropic_request_shape_summary(const nlohmann::json& body);

// Trimmed, and cut to 1500 characters with an ellipsis when longer.
std::string anthropic_body_summary(std::string_view text);

inline constexpr std::string_view anthropic_body_object_error = "Anthropic request body must be an object";
inline constexpr std::string_view anthropic_unknown_error = "Unknown model provider error";

}  // namespace morvane::model
