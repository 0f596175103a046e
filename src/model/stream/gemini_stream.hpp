#pragma once

// Decoding of a Gemini streamGenerateContent stream: each event is one
// response chunk.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/records/model_turn_response.hpp"
#include "model/stream/gemini_streamed_call.hpp"
#include "model/stream/stream_delta.hpp"
#include "model/transport/sse_reader.hpp"

namespace morvane::model {

// One streaming call's state; the client assembles the reply from it.
struct GeminiStreamState {
  std::optional<std::string> response_id;
  std::optional<nlohmann::json> usage_metadata;
  std::vector<nlohmann::json> parts;  // every part of every chunk, in order
  GeminiStreamedCall streamed_call;   // a call whose arguments arrive in pieces
  TurnStreamSink& sink;

  explicit GeminiStreamState(TurnStreamSink& turn_sink) : sink(turn_sink) {}
};

std::expected<void, std::string> parse_gemini_stream_chunk(GeminiStreamState& state, SseEvent event);

// After the last chunk: a call still waiting for pieces is taken as complete.
std::expected<void, std::string> finish_gemini_stream(GeminiStreamState& state);

// The reply of a finished stream in the plain reply's shape: one candidate
// holding every part; the parts are moved out of the state.
nlohmann::json gemini_streamed_reply(GeminiStreamState& state);

inline constexpr std::string_view gemini_stream_text_item_id = "output_text";

}  // namespace morvane::model
