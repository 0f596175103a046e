#pragma once

// Decoding of an Anthropic Messages event stream: text deltas, finished tool
// calls and the end of the message go to the caller as they arrive; the
// content blocks are gathered for the reply the client assembles.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stream/stream_delta.hpp"
#include "model/transport/sse_reader.hpp"

namespace morvane::model {

// One content block being gathered.
struct AnthropicStreamBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string partial_json;
  std::string signature;
  std::optional<std::string> id;
  std::optional<std::string> name;
  nlohmann::json raw;  // the start event's content_block, null when none came

  friend bool operator==(const AnthropicStreamBlock&, const AnthropicStreamBlock&) = default;
};

// One streaming call's state; the parser alone writes it while the stream
// runs. The sink belongs to the caller of the turn.
struct AnthropicStreamState {
  AnthropicStreamState(TurnStreamSink& stream_sink, std::string body_model)
      : model(std::move(body_model)), sink(stream_sink) {}

  std::optional<std::string> message_id;
  std::string model;
  nlohmann::json usage = nlohmann::json::object();
  std::map<std::uint64_t, AnthropicStreamBlock> blocks;
  std::vector<std::uint64_t> block_order;  // first start or delta of each index
  TurnStreamSink& sink;
  std::optional<std::string> stop_reason;
  // A message_start came and its message_stop not yet.
  bool message_started = false;
};

std::expected<void, std::string> parse_anthropic_stream_event(AnthropicStreamState& state, SseEvent event);

// The block of a content_block_start event's "content_block" (may be absent).
AnthropicStreamBlock anthropic_stream_block(const nlohmann::json* content_block);

// Trimmed partial tool input as JSON; blank text is {}.
std::expected<nlohmann::json, std::string> anthropic_tool_input_json(std::string_view text);

// The provider's message of an "error" event, with no prefix.
std::string anthropic_stream_error(const nlohmann::json& event);

// The content block of the reply, from the start event's block and what the
// deltas gathered.
std::expected<nlohmann::json, std::string> finish_anthropic_stream_block(AnthropicStreamBlock block);

// The reply of a finished stream in the plain reply's shape: every gathered
// block finished, in the order the stream first named them.
std::expected<nlohmann::json, std::string> anthropic_streamed_reply(AnthropicStreamState& state);

inline constexpr std::string_view anthropic_streamed_message_id = "streamed-message";
inline constexpr std::string_view unknown_anthropic_stream_error = "Unknown Anthropic streaming error";

}  // namespace morvane::model
