#pragma once

// Handing one piece of work to a remote agent: the message, SendMessage and
// its result, and the wait on a task until it completes, fails, asks for
// input or runs out of time. Every call blocks; the caller's token ends a
// wait with an "operation.cancelled:" text.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_runtime.hpp"
#include "a2a/a2a_task_model.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::a2a {

inline constexpr const char* kSendNotObject = "A2A SendMessage protocol error: result must be an object";
inline constexpr const char* kSendStreamingPayload =
    "A2A SendMessage protocol error: statusUpdate and artifactUpdate are streaming payloads";
inline constexpr const char* kSendBoth = "A2A SendMessage protocol error: result must contain exactly one of task or message";
inline constexpr const char* kSendNeither =
    "A2A SendMessage protocol error: result must contain exactly one non-null task or message";
inline constexpr const char* kSendMessageNotObject = "A2A SendMessage protocol error: message must be an object";
inline constexpr const char* kSendTaskNotObject = "A2A SendMessage protocol error: task must be an object";
inline constexpr const char* kWorkingWithoutId = "A2A agent '{}' returned a working task without an id";
inline constexpr const char* kTaskEnded = "A2A task for '{}' ended in state '{}': {}";
inline constexpr const char* kNoErrorDetail = "No additional error detail was returned";
inline constexpr const char* kAgentTimedOut = "A2A task for '{}' timed out after {} seconds";
inline constexpr const char* kTaskTimedOut = "A2A task '{}' timed out after {} seconds";
inline constexpr const char* kMessageWithoutText = "A2A agent completed with a message containing no text parts";
inline constexpr const char* kCompletedWithoutText = "A2A task completed without a text artifact";
inline constexpr const char* kWaitCancelled = "operation.cancelled: retry cancelled";

// The user message of a tool call: the trimmed task, then the context and
// the success criteria when they are not blank.
nlohmann::json a2a_tool_message(const std::string& task, const std::optional<std::string>& context,
                                const std::optional<std::string>& success_criteria,
                                const std::optional<nlohmann::json>& metadata);

std::expected<A2aSendResult, std::string> a2a_send_message(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                           nlohmann::json message,
                                                           const async::CancellationToken& cancel);

// The reply classified; a working task polled every pollingIntervalSeconds
// until the agent's timeoutSeconds have passed.
std::expected<RemoteTaskOutcome, std::string> interpret_remote_task(const A2aRuntime& runtime,
                                                                    const A2aAgentRecord& agent,
                                                                    A2aSendResult result,
                                                                    const async::CancellationToken& cancel);

std::expected<RemoteTaskOutcome, std::string> build_a2a_message(const A2aRuntime& runtime, const A2aAgentRecord& agent,
                                                                const std::string& task,
                                                                const std::optional<std::string>& context,
                                                                const std::optional<std::string>& success_criteria,
                                                                const std::optional<nlohmann::json>& metadata,
                                                                const async::CancellationToken& cancel);

// Blocks for `duration` unless the token fires first ("operation.cancelled: retry cancelled").
std::expected<void, std::string> sleep_unless_cancelled(std::chrono::steady_clock::duration duration,
                                                        const async::CancellationToken& cancel);

}  // namespace morvane::a2a
