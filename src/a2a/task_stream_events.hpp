#pragma once

// The events of a SubscribeToTask stream: the stream's lines cut into
// events, each event's JSON-RPC envelope and its one payload.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/a2a_task_model.hpp"

namespace morvane::a2a {

inline constexpr const char* kStreamReadFailed = "A2A SubscribeToTask stream read failed: {}";
inline constexpr const char* kEventNotJson = "A2A SubscribeToTask event was not valid JSON: {}";
inline constexpr const char* kEventNotEnvelope = "A2A SubscribeToTask event is not a JSON-RPC 2.0 envelope";
inline constexpr const char* kEventError = "A2A SubscribeToTask JSON-RPC error {}: {}";
inline constexpr const char* kEventErrorDefault = "Remote agent returned a streaming error";
inline constexpr const char* kEventNoResult = "A2A SubscribeToTask event did not include result";
inline constexpr const char* kEventNotStreamResponse =
    "A2A SubscribeToTask protocol error: result must be a StreamResponse object";
inline constexpr const char* kEventPayloadCount =
    "A2A SubscribeToTask protocol error: result must contain exactly one non-null stream payload, found {}";
inline constexpr const char* kEventPayloadNotObject = "A2A SubscribeToTask protocol error: {} must be an object";
inline constexpr const char* kEventTooLarge = "an event is larger than 16 MiB";

struct A2aStreamEvent {
  enum class Kind { Task, Message, StatusUpdate, ArtifactUpdate };
  Kind kind = Kind::Task;
  A2aTaskSnapshot snapshot;  // Task and StatusUpdate
  nlohmann::json raw;        // the payload object
};

// Cuts a stream's bytes into events (their "data" values). Lines end at a
// line feed only; carriage returns at a line's end are dropped; a line is
// decoded (invalid UTF-8 replaced) once it is whole.
class A2aStreamReader {
 public:
  // The events closed by this chunk, or an error once an event outgrows the cap.
  std::expected<std::vector<std::vector<std::string>>, std::string> push_chunk(std::string_view chunk);
  // At the end of the body: the event still open, if any; a partial line is dropped.
  std::optional<std::vector<std::string>> finish();

 private:
  std::string pending_;
  std::vector<std::string> data_;
  std::size_t data_bytes_ = 0;
};

// None: skip the event (blank or "[DONE]").
std::expected<std::optional<A2aStreamEvent>, std::string> parse_subscribe_event(
    const std::vector<std::string>& data_lines);
std::expected<A2aStreamEvent, std::string> parse_stream_payload(const nlohmann::json& result);

}  // namespace morvane::a2a
