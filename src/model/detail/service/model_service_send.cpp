/*
 * Routes a prepared turn to the client of its endpoint's protocol, and a finished reply to the
 * matching decoder. Sending and streaming take the same path, except that streaming also hands the
 * client a sink for what arrives on the way; both return JSON that decode_provider_reply accepts.
 * The protocol used for decoding must be the one the turn was sent with, since the reply itself is
 * not inspected to find it. Nothing is retried or stored here, and errors of the clients are
 * returned to the caller.
 */
#include "model/detail/service/model_service_send.hpp"

#include <fmt/format.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "model/detail/clients/anthropic_client.hpp"
#include "model/detail/clients/gemini_client.hpp"
#include "model/detail/clients/openai_responses_client.hpp"
#include "model/codecs/anthropic_codec.hpp"
#include "model/codecs/gemini_codec.hpp"
#include "model/codecs/openai_responses_codec.hpp"

namespace morvane::model {
namespace {

// Shared by the three switches. They have no default case, so a compiler can warn when a new
// protocol is left out, and a value outside the enum ends in this error.
constexpr std::string_view unknown_protocol_error = "unknown endpoint protocol";

// An Anthropic Messages body goes only to Anthropic.
std::expected<void, std::string> check_anthropic_provider(const ProviderEndpoint& endpoint) {
  // Protocol and provider are separate fields of the endpoint, so a config can pair the Anthropic
  // protocol with another provider; that pair is stopped before a client is called.
  if (endpoint.provider == EndpointProvider::Anthropic) return {};
  return std::unexpected(fmt::format("{} requests must use their matching client.", provider_label(endpoint.provider)));
}

// Null when the request has no joined input or that input has no shape. The pointer is borrowed
// from the prepared request, which must stay alive until the client call returns.
const OpenAiInputShape* joined_input_shape(const PreparedProviderRequest& prepared) {
  return prepared.joined ? prepared.joined->shape.get() : nullptr;
}

}  // namespace

std::expected<nlohmann::json, std::string> send_prepared_turn(const ModelService& service,
                                                              const PreparedProviderRequest& prepared,
                                                              const async::CancellationToken& cancel) {
  const ProviderEndpoint& endpoint = prepared.endpoint;
  switch (endpoint.protocol) {
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_generate_content_request(service.gemini_client(), endpoint, prepared.body, cancel, prepared.body_text);
    case EndpointProtocol::OpenAiResponses:
      // This is the one protocol whose client also takes the input shape; the others get just the
      // body and its text.
      return openai_responses_request(service.openai_responses_client(), endpoint, prepared.body, cancel, prepared.body_text,
                                      joined_input_shape(prepared));
    case EndpointProtocol::AnthropicMessages:
      if (auto matching = check_anthropic_provider(endpoint); !matching)
        return std::unexpected(std::move(matching.error()));
      return anthropic_messages_request(service.anthropic_client(), endpoint, prepared.body, cancel, prepared.body_text);
  }
  return std::unexpected(std::string(unknown_protocol_error));
}

std::expected<nlohmann::json, std::string> stream_prepared_turn(const ModelService& service,
                                                                const PreparedProviderRequest& prepared,
                                                                const async::CancellationToken& cancel,
                                                                TurnStreamSink& sink) {
  const ProviderEndpoint& endpoint = prepared.endpoint;
  switch (endpoint.protocol) {
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_stream_generate_content(service.gemini_client(), endpoint, prepared.body, cancel, sink,
                                            prepared.body_text);
    case EndpointProtocol::OpenAiResponses:
      return openai_responses_stream(service.openai_responses_client(), endpoint, prepared.body, cancel, sink,
                                     prepared.body_text, joined_input_shape(prepared));
    case EndpointProtocol::AnthropicMessages:
      // The same check as in the plain send, made before the client is called, so a mismatched
      // provider fails without using the sink.
      if (auto matching = check_anthropic_provider(endpoint); !matching)
        return std::unexpected(std::move(matching.error()));
      return anthropic_messages_stream(service.anthropic_client(), endpoint, prepared.body, cancel, sink,
                                       prepared.body_text);
  }
  return std::unexpected(std::string(unknown_protocol_error));
}

// Serves plain and streamed turns alike, because the streaming clients return the assembled reply
// in the plain shape.
std::expected<ModelTurnResponse, std::string> decode_provider_reply(EndpointProtocol protocol,
                                                                    const nlohmann::json& reply) {
  switch (protocol) {
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_response(reply);
    case EndpointProtocol::OpenAiResponses:
      return openai_response_output(reply);
    case EndpointProtocol::AnthropicMessages:
      return anthropic_response(reply);
  }
  return std::unexpected(std::string(unknown_protocol_error));
}

}  // namespace morvane::model
