/*
 * Decodes one server-sent event at a time and routes it by its type. Text deltas and finished tool
 * calls go through next_delta_sequence to the sink, while the completed response is stored in the
 * state and announced with a Done delta. Error, failed and incomplete events become the error text
 * that ends the parse, and other types are ignored.
 */
#include "model/stream/openai_stream.hpp"

#include <fmt/format.h>

#include <utility>

#include "model/codecs/openai_responses_codec.hpp"

namespace morvane::model {
namespace {

// The SSE event name wins; a JSON "type" only stands in for a missing name.
std::optional<std::string> event_type(std::optional<std::string> event_name, const nlohmann::json& event) {
  if (event_name) {
    return event_name;
  }
  if (const std::string* type = json_text_member(event, "type")) {
    return *type;
  }
  return std::nullopt;
}

std::expected<void, std::string> on_text_delta(OpenAiStreamState& state, const nlohmann::json& event) {
  const std::string* delta = json_text_member(event, "delta");
  // A delta that is missing or not text is passed over without an error.
  if (delta == nullptr) {
    return {};
  }
  std::optional<std::string> item_id = stream_event_item_id(event);
  return next_delta_sequence(state.sink, ModelStreamDelta{ModelStreamDelta::TextDelta{*delta, std::move(item_id)}});
}

std::expected<void, std::string> on_output_item_done(OpenAiStreamState& state, const nlohmann::json& event) {
  const nlohmann::json* item = json_member(event, "item");
  if (item == nullptr) {
    return {};
  }
  const std::string* type = json_text_member(*item, "type");
  // Only these two item types become a ToolCall delta; other finished items are passed over.
  if (type == nullptr || (*type != "function_call" && *type != "tool_search_call")) {
    return {};
  }
  // An item the codec cannot read fails the event; it is not skipped like an unknown type.
  auto call = openai_tool_search_call(*item);
  if (!call) {
    return std::unexpected(std::move(call.error()));
  }
  // An id on the event wins over the item's own "id".
  std::optional<std::string> item_id = stream_json_id(stream_event_item_id(event), *item);
  return next_delta_sequence(state.sink,
                             ModelStreamDelta{ModelStreamDelta::ToolCall{std::move(*call), std::move(item_id)}});
}

// Takes the event by value so that the response can be moved out of it without a copy.
std::expected<void, std::string> on_completed(OpenAiStreamState& state, nlohmann::json event) {
  nlohmann::json completed;
  // Tracked apart from the value, because a "response" member that is null still counts as found.
  bool found = false;
  if (event.is_object()) {
    for (const char* key : {"response", "data"}) {
      if (const auto member = event.find(key); member != event.end()) {
        completed = std::move(*member);
        found = true;
        break;
      }
    }
  }
  // With neither member present the event itself is kept as the response. It is stored before Done
  // is sent, so it is there even when forwarding fails.
  state.completed_response = found ? std::move(completed) : std::move(event);
  return next_delta_sequence(state.sink, ModelStreamDelta{ModelStreamDelta::Done{}});
}

}  // namespace

// Looks at error.message, then error.description, then the event's own "message", and ends with a
// fixed text.
std::string stream_error_message(EndpointProvider provider, const nlohmann::json& event) {
  const std::string* message = nullptr;
  if (const nlohmann::json* error = json_member(event, "error")) {
    // A "message" that is present but not text skips "description" and leads straight to the
    // top-level fallback.
    if (const nlohmann::json* inner = json_member(*error, "message")) {
      message = inner->is_string() ? inner->get_ptr<const std::string*>() : nullptr;
    } else {
      message = json_text_member(*error, "description");
    }
  }
  if (message == nullptr) {
    message = json_text_member(event, "message");
  }
  return fmt::format("{} streaming response failed: {}", provider_label(provider),
                     message != nullptr ? std::string_view(*message) : unknown_stream_error);
}

std::expected<void, std::string> parse_openai_responses_event(OpenAiStreamState& state, SseEvent event) {
  auto parsed = stream_event_json(event.data);
  if (!parsed) {
    return std::unexpected(fmt::format(fmt::runtime(stream_event_invalid_json), parsed.error()));
  }
  if (!parsed->has_value()) {
    return {};
  }
  nlohmann::json& json = **parsed;
  // The type is an owned copy, so it stays valid when the JSON is moved into on_completed.
  const std::optional<std::string> type = event_type(std::move(event.event), json);
  if (!type) {
    return {};
  }
  if (*type == "response.output_text.delta") {
    return on_text_delta(state, json);
  }
  if (*type == "response.output_item.done") {
    return on_output_item_done(state, json);
  }
  if (*type == "response.completed") {
    return on_completed(state, std::move(json));
  }
  if (*type == "error" || *type == "response.failed" || *type == "response.incomplete") {
    return std::unexpected(stream_error_message(state.provider, json));
  }
  // Unknown event types succeed, so a new kind of event does not break the stream.
  return {};
}

}  // namespace morvane::model
