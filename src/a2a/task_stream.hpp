#pragma once

// Following a remote task by SubscribeToTask: the event stream's lines and
// events, each event's JSON-RPC envelope and payload, and the first payload
// that marks the task final. A failing stream is the caller's cue to poll.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_runtime.hpp"
#include "a2a/a2a_task_model.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::a2a {

inline constexpr const char* kNoStreaming = "A2A agent '{}' does not advertise streaming";
inline constexpr const char* kStreamTransportFailed = "A2A SubscribeToTask transport failed: {}";
inline constexpr const char* kStreamAuthFailed = "A2A SubscribeToTask authentication failed with HTTP {}";
inline constexpr const char* kStreamHttpStatus = "A2A SubscribeToTask returned HTTP {}";
inline constexpr const char* kStreamContentType = "A2A SubscribeToTask returned unsupported content type '{}'";
inline constexpr const char* kStreamReadFailed = "A2A SubscribeToTask stream read failed: {}";
inline constexpr const char* kStreamCancelled = "operation.cancelled: A2A stream cancelled";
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
// The final task, none to keep reading, or the hook's error.
std::expected<std::optional<A2aTaskSnapshot>, std::string> consume_task_stream(const A2aStreamEvent& event,
                                                                               const A2aRuntime::ProgressHook& hook);

// The final task, none when the stream ended first, or an error text.
std::expected<std::optional<A2aTaskSnapshot>, std::string> subscribe_to_task(const A2aRuntime& runtime,
                                                                             const A2aAgentRecord& agent,
                                                                             const std::string& task_id,
                                                                             const A2aRuntime::ProgressHook& hook,
                                                                             const async::CancellationToken& cancel);

}  // namespace morvane::a2a
