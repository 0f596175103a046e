#pragma once

// Following a remote task by SubscribeToTask: the stream's events (read in
// task_stream_events.hpp) until the first payload that marks the task final.
// A failing stream is the caller's cue to poll.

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
#include "a2a/task_stream_events.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::a2a {

inline constexpr const char* kNoStreaming = "A2A agent '{}' does not advertise streaming";
inline constexpr const char* kStreamTransportFailed = "A2A SubscribeToTask transport failed: {}";
inline constexpr const char* kStreamAuthFailed = "A2A SubscribeToTask authentication failed with HTTP {}";
inline constexpr const char* kStreamHttpStatus = "A2A SubscribeToTask returned HTTP {}";
inline constexpr const char* kStreamContentType = "A2A SubscribeToTask returned unsupported content type '{}'";
inline constexpr const char* kStreamCancelled = "operation.cancelled: A2A stream cancelled";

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
