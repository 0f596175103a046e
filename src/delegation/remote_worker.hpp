#pragma once

// The remote worker: a claimed task with delegationMode "a2a" handed to a
// started remote agent as a brief and followed until the remote task
// completes, fails, needs input or approval, or runs out of time. A task
// that already has a remote task continues it: the pending message goes to
// it, an approved run-control decision is sent back, or it is read again.

#include <optional>
#include <string>
#include <string_view>

#include "a2a/a2a_agent_operations.hpp"
#include "delegation/delegation_records.hpp"
#include "delegation/delegation_worker.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::delegation {

inline constexpr const char* kInvalidA2aWorker = "Invalid A2A worker capability '{}'.";
inline constexpr const char* kA2aServiceUnavailable = "A2A service is unavailable.";
inline constexpr const char* kA2aRuntimeUnavailable = "A2A runtime is unavailable.";
inline constexpr const char* kA2aNeedsDatabase = "A2A delegation requires database access.";
inline constexpr const char* kA2aAgentNotFound = "A2A agent '{}' was not found.";
inline constexpr const char* kA2aAgentDisabled = "A2A agent '{}' is disabled.";
inline constexpr const char* kRunControlMalformed = "Trusted A2A run-control message is malformed.";
inline constexpr const char* kRunControlNoAction = "Trusted A2A run-control message is missing its action.";
inline constexpr const char* kContinuationFailed = "Approved A2A continuation failed: {}";
inline constexpr const char* kRemoteCancellationRequested = "{}; remote cancellation was requested.";
inline constexpr const char* kRemoteTaskEnded = "Remote A2A task ended in state '{}': {}";
inline constexpr const char* kRemoteCompleted = "Remote A2A task completed.";
inline constexpr const char* kRemoteNeedsInput = "Remote A2A task requires input.";
inline constexpr const char* kRemoteMessage = "Remote agent returned a message.";
inline constexpr const char* kRemoteMessageWithoutText = "Remote agent returned a message without text parts.";
inline constexpr const char* kRunControlKind = "a2a_run_control";

// What the application lends the remote worker besides the run.
struct RemoteWorkerServices {
  // The keyring and the runtime of started agents; the agents themselves
  // are read through the run's storage.
  std::optional<a2a::A2aService> a2a;
  // The end of the program: the wait is given up, the remote task left
  // running for the next start to read again.
  async::CancellationToken shutdown;
};

// A UUID-shaped id fixed by the seed, so that a re-sent message keeps its id.
std::string a2a_message_id(std::string_view seed);

// The agent id of "a2a-agent:{id}" or "a2a:{id}"; none for another form.
std::optional<std::string> remote_worker_agent_id(const std::string& capability_id);

// Blocking; never fails otherwise than with WorkerFailed. The parent run's
// token and `services.shutdown` end a wait on the remote task.
DelegationWorkerOutcome run_remote_a2a_worker_task(const orchestrator::OrchestratorRun& parent,
                                                   const DelegationTask& task, const RemoteWorkerServices& services);

}  // namespace morvane::delegation
