/*
 * Applies the events of an Anthropic message stream one by one to an AnthropicStreamState, then
 * builds the whole reply from it. parse_anthropic_stream_event picks the handler by event type;
 * text pieces, finished tool calls and the end of the message go on to the sink, while thinking,
 * signatures and partial tool input are only gathered. Blocks are keyed by the event's index, and
 * block_order remembers when each index was first named. anthropic_streamed_reply moves the blocks
 * out of the state, so it belongs after the last event and works once.
 */
#include "model/stream/anthropic_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::model {

namespace {

constexpr std::string_view invalid_tool_input = "Anthropic tool_use input was invalid JSON: {}";
constexpr std::string_view non_object_block = "Anthropic streamed content block is not a JSON object.";

std::optional<std::uint64_t> non_negative_index(const nlohmann::json& event) {
  return json_count_member(event, "index");
}

// An index is listed once, so a block that is started again keeps its first place in the reply.
void note_order(AnthropicStreamState& state, std::uint64_t index) {
  if (std::ranges::find(state.block_order, index) == state.block_order.end()) state.block_order.push_back(index);
}

void message_start(AnthropicStreamState& state, const nlohmann::json& event) {
  const nlohmann::json* message = json_member(event, "message");
  if (message == nullptr) return;
  if (state.message_started) {
    // A message that starts again replaces the first: its blocks, usage and
    // stop reason must not reach the reply or its replay.
    state.usage = nlohmann::json::object();
    state.blocks.clear();
    state.block_order.clear();
    state.stop_reason.reset();
  }
  state.message_started = true;
  const std::string* id = json_text_member(*message, "id");
  // A message without an id clears any earlier one, and the reply then uses the placeholder id.
  // The model, by contrast, keeps its earlier value when the message names none.
  state.message_id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt;
  if (const std::string* model = json_text_member(*message, "model")) state.model = *model;
  merge_json_object(state.usage, json_member(*message, "usage"));
}

void message_delta(AnthropicStreamState& state, const nlohmann::json& event) {
  if (const nlohmann::json* delta = json_member(event, "delta")) {
    if (const std::string* stop = json_text_member(*delta, "stop_reason")) state.stop_reason = *stop;
  }
  // Adds to the same object message_start filled, so the reply carries the figures of both events.
  merge_json_object(state.usage, json_member(event, "usage"));
}

void content_block_start(AnthropicStreamState& state, const nlohmann::json& event) {
  // Without an index the block count stands in for it: with blocks 0 and 1 held, the new block
  // becomes 2.
  const auto index = non_negative_index(event).value_or(state.blocks.size());
  // A second start for an index replaces the block, dropping what its deltas had gathered.
  state.blocks.insert_or_assign(index, anthropic_stream_block(json_member(event, "content_block")));
  note_order(state, index);
}

std::expected<void, std::string> content_block_delta(AnthropicStreamState& state, const nlohmann::json& event) {
  const auto index = non_negative_index(event).value_or(state.blocks.size());
  // Creates an empty block when no start event came for the index; its raw value is then null,
  // which set_member turns into an object at the end.
  auto& block = state.blocks[index];
  note_order(state, index);
  const nlohmann::json* delta = json_member(event, "delta");
  if (delta == nullptr) return {};
  const std::string* type = json_text_member(*delta, "type");
  if (type == nullptr) return {};
  if (*type == "text_delta") {
    const std::string* piece = json_text_member(*delta, "text");
    if (piece == nullptr) return {};
    block.type = "text";
    block.text += *piece;
    // The piece goes out at once under the block's index as its id, and a failure here is returned
    // to the parser's caller.
    return next_delta_sequence(
        state.sink, ModelStreamDelta{ModelStreamDelta::TextDelta{*piece, std::to_string(index)}});
  }
  if (*type == "thinking_delta") {
    if (const std::string* piece = json_text_member(*delta, "thinking")) {
      block.type = "thinking";
      block.thinking += *piece;
    }
  } else if (*type == "signature_delta") {
    if (const std::string* piece = json_text_member(*delta, "signature")) block.signature += *piece;
  } else if (*type == "input_json_delta") {
    // A piece need not be valid JSON by itself: '{"a":' and '1}' parse only once joined, so
    // parsing waits for the block's stop.
    if (const std::string* piece = json_text_member(*delta, "partial_json")) block.partial_json += *piece;
  }
  return {};
}

std::expected<void, std::string> content_block_stop(AnthropicStreamState& state, const nlohmann::json& event) {
  const auto index = non_negative_index(event).value_or(0);
  const auto found = state.blocks.find(index);
  // Only "tool_use" blocks become calls for the caller; other blocks, server tool calls among
  // them, just stay gathered for the reply.
  if (found == state.blocks.end() || found->second.type != "tool_use") return {};
  const auto& block = found->second;
  ModelToolCall call;
  // Streamed input takes precedence; the start event's "input" counts only when no piece came.
  if (!block.partial_json.empty()) {
    auto arguments = anthropic_tool_input_json(block.partial_json);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    call.arguments = std::move(*arguments);
  } else if (const nlohmann::json* input = json_member(block.raw, "input")) {
    call.arguments = *input;
  }
  call.name = block.name.value_or("");
  call.call_id = block.id;
  return next_delta_sequence(state.sink,
                             ModelStreamDelta{ModelStreamDelta::ToolCall{std::move(call), std::to_string(index)}});
}

// Sets a member of the start event's block, which must be an object (or
// absent) for the gathered content to have a place.
std::expected<void, std::string> set_member(nlohmann::json& raw, std::string_view key, nlohmann::json value) {
  if (raw.is_null()) raw = nlohmann::json::object();
  // Assigning by key to a JSON value that is neither null nor an object would throw, so this is
  // returned as an error instead.
  if (!raw.is_object()) return std::unexpected(std::string(non_object_block));
  raw[std::string(key)] = std::move(value);
  return {};
}

}  // namespace

AnthropicStreamBlock anthropic_stream_block(const nlohmann::json* content_block) {
  AnthropicStreamBlock block;
  if (content_block == nullptr) return block;
  const auto text_of = [content_block](std::string_view key) {
    const std::string* value = json_text_member(*content_block, key);
    return value != nullptr ? *value : std::string();
  };
  const auto optional_text_of = [content_block](std::string_view key) -> std::optional<std::string> {
    const std::string* value = json_text_member(*content_block, key);
    return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
  };
  block.type = text_of("type");
  // Text already in the start event is the beginning that later deltas append to, and the same
  // holds for thinking and signature.
  block.text = text_of("text");
  block.thinking = text_of("thinking");
  block.signature = text_of("signature");
  block.id = optional_text_of("id");
  block.name = optional_text_of("name");
  // The whole block is kept so that members not read here still reach the reply.
  block.raw = *content_block;
  return block;
}

std::expected<nlohmann::json, std::string> anthropic_tool_input_json(std::string_view text) {
  const auto trimmed = trim_unicode_whitespace(text);
  // A tool without parameters may stream no more than blanks, which would not parse as JSON.
  if (trimmed.empty()) return nlohmann::json::object();
  auto parsed = morvane::json::parse_json_text(trimmed);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(invalid_tool_input), parsed.error()));
  return std::move(*parsed);
}

std::string anthropic_stream_error(const nlohmann::json& event) {
  // The nested error's message is preferred, then one at the top level, then the fixed text.
  if (const nlohmann::json* error = json_member(event, "error")) {
    if (const std::string* message = json_text_member(*error, "message")) return *message;
  }
  if (const std::string* message = json_text_member(event, "message")) return *message;
  return std::string(unknown_anthropic_stream_error);
}

std::expected<void, std::string> parse_anthropic_stream_event(AnthropicStreamState& state, SseEvent event) {
  auto parsed = stream_event_json(event.data);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(stream_event_invalid_json), parsed.error()));
  if (!*parsed) return {};
  const nlohmann::json& value = **parsed;
  std::string type;
  // The name on the event's own line wins over the "type" in its data; an event with neither is
  // ignored.
  if (event.event) {
    type = std::move(*event.event);
  } else if (const std::string* named = json_text_member(value, "type")) {
    type = *named;
  } else {
    return {};
  }
  if (type == "message_start") {
    message_start(state, value);
  } else if (type == "message_delta") {
    message_delta(state, value);
  } else if (type == "message_stop") {
    state.message_started = false;
    return next_delta_sequence(state.sink, ModelStreamDelta{ModelStreamDelta::Done{}});
  } else if (type == "content_block_start") {
    content_block_start(state, value);
  } else if (type == "content_block_delta") {
    return content_block_delta(state, value);
  } else if (type == "content_block_stop") {
    return content_block_stop(state, value);
  } else if (type == "error") {
    return std::unexpected(anthropic_stream_error(value));
  }
  // Event types not handled above, such as "ping", change nothing and are no error.
  return {};
}

std::expected<nlohmann::json, std::string> finish_anthropic_stream_block(AnthropicStreamBlock block) {
  // Starts out as success, so a block that fits no branch below, such as a tool call without
  // streamed input, is returned just as its start event gave it.
  std::expected<void, std::string> set;
  if (block.type == "text") {
    // The gathered text replaces the start event's: a start with "" and the deltas "Hel" and "lo"
    // give "Hello".
    set = set_member(block.raw, "text", std::move(block.text));
  } else if (block.type == "thinking") {
    set = set_member(block.raw, "thinking", std::move(block.thinking));
    if (set) set = set_member(block.raw, "signature", std::move(block.signature));
  } else if (!block.partial_json.empty()) {
    // Server tool calls stream their input the same way; without it their
    // replayed block would claim an empty input.
    auto input = anthropic_tool_input_json(block.partial_json);
    if (!input) return std::unexpected(std::move(input.error()));
    set = set_member(block.raw, "input", std::move(*input));
  }
  if (!set) return std::unexpected(std::move(set.error()));
  return std::move(block.raw);
}

std::expected<nlohmann::json, std::string> anthropic_streamed_reply(AnthropicStreamState& state) {
  auto content = nlohmann::json::array();
  // Follows the order of first naming, not the map's order by index: blocks first named as 1, then
  // 0, stay that way round.
  for (const auto index : state.block_order) {
    auto found = state.blocks.find(index);
    if (found == state.blocks.end()) continue;
    auto block = std::move(found->second);
    // The block leaves the state before it is finished, so after an error the failed block and
    // those before it are gone from the state.
    state.blocks.erase(found);
    auto finished = finish_anthropic_stream_block(std::move(block));
    if (!finished) return std::unexpected(std::move(finished.error()));
    content.push_back(std::move(*finished));
  }
  nlohmann::json reply{
      {"id", state.message_id.value_or(std::string(anthropic_streamed_message_id))},
      {"type", "message"},
      {"role", "assistant"},
      {"model", state.model},
      {"content", std::move(content)},
      {"stop_reason", state.stop_reason ? nlohmann::json(*state.stop_reason) : nlohmann::json(nullptr)},
  };
  // Usage is left out when the stream reported none, rather than sent as an empty object.
  if (!state.usage.empty()) reply["usage"] = state.usage;
  return reply;
}

}  // namespace morvane::model
