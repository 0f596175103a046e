#pragma once

// The plan runner: a supervised task per plan ("delegation.{plan id}") that
// claims up to three ready tasks, runs a worker for each and records each
// outcome, and claims again once the whole batch has finished; a claim that
// finds nothing ends it. Includes Asio: keep out of widely included headers.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "a2a/a2a_agent_operations.hpp"
#include "db/db_handle.hpp"
#include "delegation/delegation_records.hpp"
#include "delegation/delegation_service.hpp"
#include "delegation/delegation_tool.hpp"
#include "delegation/delegation_worker.hpp"
#include "delegation/remote_worker.hpp"
#include "events/event_hub.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::delegation {

inline constexpr std::int64_t kClaimBatch = 3;
inline constexpr const char* kRunnerNeedsDatabase = "Delegation workers require durable database access.";
inline constexpr const char* kRunnerNeedsSupervisor = "Delegation workers require the application task supervisor.";
inline constexpr const char* kApplicationStateUnavailable = "Application state is unavailable.";
inline constexpr const char* kRunnerNeedsHub = "Delegation workers require the shared event hub.";
inline constexpr const char* kWorkerOverTime = "Delegation worker exceeded its {} second timeout.";
inline constexpr const char* kUnsupportedMode = "Unsupported delegation mode '{}'.";

using PlanRunnerBody =
    std::move_only_function<boost::asio::awaitable<std::expected<void, std::string>>(async::CancellationToken)>;

// What the application lends the runners.
struct DelegationHost {
  async::Runtime* runtime = nullptr;  // none: no application state
  // Registers a supervised task and waits for the answer: true started,
  // false a task of that name still runs (the body dropped), or the refusal.
  std::function<std::expected<bool, std::string>(std::string name, PlanRunnerBody body)> register_task;
  // The keyring and the started agents the remote workers reach.
  std::optional<a2a::A2aService> a2a;
};

// Makes sure the plan's runner works, on a copy of `run`; blocking.
std::expected<void, std::string> start_delegation_plan_runner(const orchestrator::OrchestratorRun& run,
                                                              const std::shared_ptr<const DelegationHost>& host,
                                                              const DelegationRunScope& scope,
                                                              const std::string& plan_id);

// The worker of the task's mode.
DelegationWorkerOutcome run_delegation_worker(orchestrator::OrchestratorRun run, const DelegationTask& task,
                                              const RemoteWorkerServices& remote = {});

// Runs the worker, judges its time and records the outcome (blocking). A
// failed worker after `shutdown` records nothing: recovery hands the
// attempt back. A refused record is logged, then recorded as "failed"
// unless the task has ended meanwhile.
std::expected<DelegationTask, std::string> execute_claimed_task(
    orchestrator::OrchestratorRun run, const DelegationTask& task, const DelegationService& service,
    const std::string& plan_id, const async::CancellationToken& shutdown,
    const std::function<DelegationWorkerOutcome(orchestrator::OrchestratorRun, const DelegationTask&)>& worker);

// Whether the worker took longer than the task allows: more whole seconds,
// or exactly as many and a fraction.
bool worker_over_time(std::chrono::steady_clock::duration elapsed, std::int64_t timeout_seconds);

}  // namespace morvane::delegation
