#pragma once

// Decoding of an OpenAI Responses event stream (also Azure OpenAI): text
// deltas and finished tool calls go to the caller as they arrive, and the
// completed response is kept for the client.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/sse_reader.hpp"

namespace morvane::model {

// One streaming call's state; the parser alone writes it while the stream
// runs. The sink belongs to the caller of the turn.
struct OpenAiStreamState {
  OpenAiStreamState(TurnStreamSink& stream_sink, EndpointProvider endpoint_provider)
      : sink(stream_sink), provider(endpoint_provider) {}

  std::optional<nlohmann::json> completed_response;
  TurnStreamSink& sink;
  EndpointProvider provider;
};

std::expected<void, std::string> parse_openai_responses_event(OpenAiStreamState& state, SseEvent event);

// "{label} streaming response failed: {message}" for an error event.
std::string stream_error_message(EndpointProvider provider, const nlohmann::json& event);

inline constexpr std::string_view unknown_stream_error = "Unknown streaming model provider error";

}  // namespace morvane::model
