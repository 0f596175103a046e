/*
 * Numbers the deltas of a streamed turn and hands them to the caller's target, joining small text
 * pieces on the way. next_delta_sequence is the entry: text may wait in sink.held, while a tool
 * call or Done first pushes the held text out and then goes itself. Both ways end in
 * numbered_forward, which gives the number and calls the emitter. When a stream ends without a
 * final non-text delta, flush_stream_text must be called or the held text is lost.
 */
#include "model/stream/stream_delta.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "model/transport/sse_reader.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::model {

std::string_view stream_delta_kind(const ModelStreamDelta& delta) {
  // The cases follow the order of the alternatives in the variant, so reordering those means
  // changing these.
  switch (delta.value.index()) {
    case 0:
      return "text_delta";
    case 1:
      return "tool_call";
    default:
      return "message_done";
  }
}

std::expected<void, std::string> forward_stream_delta(const StreamDeltaTarget& target, std::uint64_t sequence,
                                                      ModelStreamDelta delta) {
  if (!target.emit) {
    return {};
  }
  return target.emit(sequence, delta);
}

namespace {

std::expected<void, std::string> numbered_forward(TurnStreamSink& sink, ModelStreamDelta delta) {
  // Counts before forwarding, so the first delta is number 1. At the largest value the number
  // stays there and does not wrap to 0.
  if (sink.sequence != std::numeric_limits<std::uint64_t>::max()) {
    ++sink.sequence;
  }
  if (!std::holds_alternative<ModelStreamDelta::Done>(delta.value)) {
    sink.streamed = true;
  }
  sink.last_forward = std::chrono::steady_clock::now();
  return forward_stream_delta(sink.target, sink.sequence, std::move(delta));
}

}  // namespace

std::expected<void, std::string> flush_stream_text(TurnStreamSink& sink) {
  if (!sink.held) return {};
  ModelStreamDelta held{std::move(*sink.held)};
  // Emptied before forwarding, so text whose emit failed is not sent a second time.
  sink.held.reset();
  return numbered_forward(sink, std::move(held));
}

std::expected<void, std::string> next_delta_sequence(TurnStreamSink& sink, ModelStreamDelta delta) {
  auto* text = std::get_if<ModelStreamDelta::TextDelta>(&delta.value);
  if (text == nullptr) {
    // Held text came earlier and must get the lower number.
    if (auto flushed = flush_stream_text(sink); !flushed) return flushed;
    return numbered_forward(sink, std::move(delta));
  }
  sink.text_bytes += text->delta.size();
  // Text of exactly the limit still passes. The piece that crosses it is neither held nor
  // forwarded.
  if (sink.text_bytes > SSE_PENDING_LIMIT_BYTES)
    return std::unexpected(fmt::format(fmt::runtime(streamed_text_limit_error), SSE_PENDING_LIMIT_BYTES));
  if (sink.target.batch_bytes == 0) return numbered_forward(sink, std::move(delta));
  // A held delta carries one item id, so text of another item cannot be joined to it.
  if (sink.held && sink.held->item_id != text->item_id)
    if (auto flushed = flush_stream_text(sink); !flushed) return flushed;
  // Set already while the text is only held, before numbered_forward would do it.
  sink.streamed = true;
  if (sink.held) {
    sink.held->delta += text->delta;
  } else {
    sink.held = std::move(*text);
  }
  // With batch_bytes 10 and the interval not yet over, "Hello" waits and " world" brings it to 11
  // bytes, so one delta "Hello world" goes out. The time is checked only when a piece arrives; no
  // timer sends held text during a pause.
  if (sink.held->delta.size() >= sink.target.batch_bytes ||
      std::chrono::steady_clock::now() - sink.last_forward >= sink.target.batch_interval)
    return flush_stream_text(sink);
  return {};
}

std::expected<std::optional<nlohmann::json>, std::string> stream_event_json(std::string_view data) {
  const std::string_view trimmed = trim_unicode_whitespace(data);
  if (trimmed.empty() || trimmed == "[DONE]") {
    return std::optional<nlohmann::json>{};
  }
  auto parsed = json::parse_json_text(trimmed);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return std::optional<nlohmann::json>{std::move(*parsed)};
}

std::optional<std::string> stream_event_item_id(const nlohmann::json& event) {
  for (const std::string_view key : {"item_id", "output_item_id", "id"}) {
    // The first key present decides: with "item_id" 5 and "id" "a" the result is empty, not "a".
    if (const nlohmann::json* member = json_member(event, key)) {
      if (member->is_string()) {
        return member->get<std::string>();
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> stream_json_id(std::optional<std::string> item_id, const nlohmann::json& item) {
  if (item_id) {
    return item_id;
  }
  if (const std::string* id = json_text_member(item, "id")) {
    return *id;
  }
  return std::nullopt;
}

// The merge is shallow: a nested object replaces the old one whole. A null pointer or a non-object
// value leaves the target untouched, while a non-object target is replaced by an object.
void merge_json_object(nlohmann::json& target, const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) {
    return;
  }
  if (!target.is_object()) {
    target = nlohmann::json::object();
  }
  for (const auto& [key, member] : value->items()) {
    target[key] = member;
  }
}

}  // namespace morvane::model
