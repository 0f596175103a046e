#pragma once

// What a streamed turn hands to its caller while the reply arrives, and the
// small readers every protocol's stream parser shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/records/json_members.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::model {

struct ModelStreamDelta {
  struct TextDelta {
    std::string delta;  // the new piece
    std::optional<std::string> item_id;

    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ToolCall {
    ModelToolCall call;
    std::optional<std::string> item_id;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<TextDelta, ToolCall, Done> value;

  friend bool operator==(const ModelStreamDelta&, const ModelStreamDelta&) = default;
};

// "text_delta", "tool_call" or "message_done".
std::string_view stream_delta_kind(const ModelStreamDelta& delta);

// Where a turn's deltas go: the run they belong to and, when a front end
// watches it, the emitter that turns one numbered delta into its event.
struct StreamDeltaTarget {
  using Emit = std::function<std::expected<void, std::string>(std::uint64_t sequence, const ModelStreamDelta& delta)>;

  std::string run_id;
  Emit emit;  // empty: nobody watches, deltas are dropped
  // Text pieces of one item are joined until they hold this many bytes or
  // this long passed since the last forward (0: each piece goes alone).
  std::size_t batch_bytes = 0;
  std::chrono::milliseconds batch_interval{0};
};

// Hands one numbered delta to the target; success when nobody watches.
std::expected<void, std::string> forward_stream_delta(const StreamDeltaTarget& target, std::uint64_t sequence,
                                                      ModelStreamDelta delta);

// Owned by the caller of a streaming turn; read `streamed` after a failure:
// once set, the turn must not be retried as a plain request.
struct TurnStreamSink {
  std::uint64_t sequence = 0;  // number of the last delta forwarded
  bool streamed = false;       // a text or tool-call delta reached the caller
  StreamDeltaTarget target;
  std::uint64_t text_bytes = 0;  // the text streamed so far, over all items
  std::optional<ModelStreamDelta::TextDelta> held;  // joined text not yet forwarded
  std::chrono::steady_clock::time_point last_forward{};
};

inline constexpr std::string_view streamed_text_limit_error = "streamed answer exceeded the {}-byte safety limit";

// Numbers the delta (saturating), marks the sink as streamed for text and
// tool calls, then forwards it. Text past the server-sent event safety limit
// in all ends the stream: a hostile stream must not grow without end.
std::expected<void, std::string> next_delta_sequence(TurnStreamSink& sink, ModelStreamDelta delta);

// Forwards the text still held by batching; called when the stream ended.
std::expected<void, std::string> flush_stream_text(TurnStreamSink& sink);

// The event's JSON: nothing for blank data or "[DONE]"; the error is the JSON
// reader's message, which each protocol wraps in its own text.
std::expected<std::optional<nlohmann::json>, std::string> stream_event_json(std::string_view data);

// The text of an event that is not JSON (OpenAI Responses and Anthropic).
inline constexpr std::string_view stream_event_invalid_json = "Streaming event was invalid JSON: {}";

// The first present of "item_id", "output_item_id" and "id", when it is text.
std::optional<std::string> stream_event_item_id(const nlohmann::json& event);

// The given item id, else the item's "id" when it is text.
std::optional<std::string> stream_json_id(std::optional<std::string> item_id, const nlohmann::json& item);

// Copies the members of an object value into `target`, replacing same names.
void merge_json_object(nlohmann::json& target, const nlohmann::json* value);

}  // namespace morvane::model
