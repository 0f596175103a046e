// The plan runner and its workers. The runner only waits: the claim and
// every worker run as jobs on the blocking pool.
#include "delegation/plan_runner.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/task_set.hpp"
#include "utils/log.hpp"

namespace morvane::delegation {

namespace {

using orchestrator::OrchestratorRun;
using WorkerResult = std::expected<DelegationTask, std::string>;

constexpr std::string_view kLogTarget = "delegation";
constexpr const char* kTransitionLine = "plan_id={} phase=transition error={}";
constexpr const char* kShutdownText = "Delegation worker stopped at shutdown.";

// Shared by both places that end a task, so a lost record and a lost job look alike in the log and
// are found by plan_id.
void log_transition_error(const std::string& plan_id, const std::string& error) {
  log_line(kLogTarget, fmt::format(fmt::runtime(kTransitionLine), plan_id, error));
}

// The calling run as its workers start from: nothing the caller's driver
// bound to its own objects, which end with the call.
OrchestratorRun runner_copy(const OrchestratorRun& run) {
  // The copy keeps the run's cancellation token, so a stop of the calling run still reaches the
  // runner and its workers after the call has returned.
  OrchestratorRun copy = run;
  copy.progress = nullptr;
  copy.resolve_access = nullptr;
  copy.stream_senders.deltas = {};
  return copy;
}

// Strings, run and task come by value because the coroutine frame must own them while it is
// suspended; the runtime is a reference and has to outlive the worker. Failure has two levels: the
// job may not deliver at all, or it delivers the refusal that execute_claimed_task returned.
boost::asio::awaitable<WorkerResult> delegation_worker_task(async::Runtime& runtime, OrchestratorRun run,
                                                            DelegationTask task, DelegationService service,
                                                            std::string plan_id, async::CancellationToken shutdown,
                                                            std::optional<a2a::A2aService> a2a) {
  // Named, not a temporary of the co_await expression, which g++ 12 destroys twice.
  auto job = [run = std::move(run), task = std::move(task), service, plan_id, shutdown, a2a]() mutable {
    // Lives in the job's own call and is borrowed by the inner lambda. That holds because
    // execute_claimed_task calls the worker before it returns and does not keep it.
    const RemoteWorkerServices remote{.a2a = a2a, .shutdown = shutdown};
    return execute_claimed_task(std::move(run), task, service, plan_id, shutdown,
                                [&remote](OrchestratorRun worker_run, const DelegationTask& claimed) {
                                  return run_delegation_worker(std::move(worker_run), claimed, remote);
                                });
  };
  auto done = co_await runtime.run_blocking(std::move(job));
  // The job ran to its end. An error inside the delivered value passes through unlogged here,
  // since execute_claimed_task has already logged a refused record.
  if (done) co_return std::move(*done);
  std::string text = done.error().text();
  if (!shutdown.is_cancelled()) log_transition_error(plan_id, text);
  co_return std::unexpected(std::move(text));
}

// Repeats claim, spawn and join until a claim is empty. A stop or an exit ends it as a success,
// because neither is a failure of the plan; a claim that fails ends it with an error. With five
// ready tasks and no new ones, the batches are 3 and 2, and the third claim ends the loop.
boost::asio::awaitable<std::expected<void, std::string>> run_delegation_plan(
    OrchestratorRun run, std::string plan_id, db::DbHandle db, events::EventHub hub,
    async::CancellationToken shutdown, std::shared_ptr<const DelegationHost> host, DelegationRunScope scope) {
  async::Runtime& runtime = *host->runtime;
  const DelegationService service{std::move(db), std::move(hub)};
  for (;;) {
    // Tested before each claim, so that a stopped run does not take tasks it would have no workers
    // for.
    if (shutdown.is_cancelled() || run.cancellation.is_cancelled()) co_return std::expected<void, std::string>{};
    auto claim = [service, plan_id] { return service.claim_ready_tasks(plan_id, kClaimBatch); };
    auto claimed = co_await runtime.run_blocking(std::move(claim));
    // The first test is for the blocking job itself, the second for what the service answered.
    // Both must pass before the list is read.
    if (!claimed) co_return std::unexpected(claimed.error().text());
    if (!*claimed) co_return std::unexpected(std::move(claimed->error()));
    if ((*claimed)->empty()) co_return std::expected<void, std::string>{};

    // The batch's workers stop with the calling run, and at shutdown too,
    // so that the end of the program does not wait out their time limits.
    const async::CancellationToken batch = run.cancellation.child();
    // Shared, because the shutdown callback below keeps its own reference to the set while this
    // coroutine waits on it.
    auto workers = std::make_shared<async::TaskSet<WorkerResult>>(runtime);
    for (auto& task : **claimed) {
      // Copied and not moved: the next task and the next batch start from the same run.
      OrchestratorRun worker_run = run;
      worker_run.cancellation = batch;
      worker_run.tool_services.delegation = bind_delegation_tools(host, scope);
      // Built before the spawn, which moves the task and its id away.
      const std::string name = fmt::format("delegation.worker.{}", task.id);
      // The closure gives its captures away when called, so it can start its worker once. They
      // move into the coroutine's parameters, which leaves the running worker independent of the
      // closure.
      workers->spawn(name, [&runtime, worker_run = std::move(worker_run), task = std::move(task), service, plan_id,
                            shutdown, a2a = host->a2a]() mutable {
        return delegation_worker_task(runtime, std::move(worker_run), std::move(task), service, plan_id, shutdown,
                                      std::move(a2a));
      });
    }
    // Two steps are needed: the token reaches code that watches the worker's run, and abort_all
    // acts on the tasks of the set. Registered after the spawns, so the callback finds the whole
    // batch.
    auto on_shutdown = shutdown.on_cancel([batch, workers] {
      batch.cancel();
      workers->abort_all();
    });
    // Drains the batch before the next claim, so one slow worker holds back tasks that became
    // ready meanwhile. Errors logged here are those of the join, not outcomes of the delegated
    // work.
    while (auto finished = co_await workers->join_next()) {
      if (shutdown.is_cancelled() || finished->result) continue;
      log_line(kLogTarget,
               fmt::format("plan_id={} phase=worker_join error={}", plan_id, finished->result.error().text()));
    }
    // Dropped before the next round, so that callbacks of finished batches do not pile up on the
    // shutdown token.
    on_shutdown.reset();
    if (shutdown.is_cancelled()) co_return std::expected<void, std::string>{};
  }
}

}  // namespace

// The comparison keeps the clock's fraction: with a timeout of 30, exactly 30 s is in time and
// 30.001 s is over.
bool worker_over_time(std::chrono::steady_clock::duration elapsed, std::int64_t timeout_seconds) {
  return elapsed > std::chrono::seconds(timeout_seconds);
}

std::expected<void, std::string> start_delegation_plan_runner(const OrchestratorRun& run,
                                                              const std::shared_ptr<const DelegationHost>& host,
                                                              const DelegationRunScope& scope,
                                                              const std::string& plan_id) {
  // The checks run from the outside in: the host before its members, and storage and hub before
  // the body below dereferences them. An empty register_task is refused here, as calling it would
  // throw.
  const auto refuse = [](const char* text) { return std::unexpected(std::string(text)); };
  if (!run.tool_services.storage) return refuse(kRunnerNeedsDatabase);
  if (!host || !host->register_task) return refuse(kRunnerNeedsSupervisor);
  if (host->runtime == nullptr) return refuse(kApplicationStateUnavailable);
  if (!run.tool_services.event_hub) return refuse(kRunnerNeedsHub);
  // The body owns copies of all it needs, since it runs after this call has returned. It hands
  // further copies to the coroutine, which therefore does not depend on the body staying alive.
  PlanRunnerBody body = [run = runner_copy(run), plan_id, db = *run.tool_services.storage,
                         hub = *run.tool_services.event_hub, host, scope](async::CancellationToken shutdown) {
    return run_delegation_plan(run, plan_id, db, hub, std::move(shutdown), host, scope);
  };
  // A runner of the plan that still runs takes the new work in its next batch.
  auto registered = host->register_task(fmt::format("delegation.{}", plan_id), std::move(body));
  // Just a refusal is an error; the true or false inside a good answer is not looked at, as both
  // mean that a runner is at work.
  if (!registered) return std::unexpected(std::move(registered.error()));
  return {};
}

// The mode is compared exactly, so an empty or differently cased one ends as WorkerFailed, which
// execute_claimed_task then records on the task as "failed".
DelegationWorkerOutcome run_delegation_worker(OrchestratorRun run, const DelegationTask& task,
                                              const RemoteWorkerServices& remote) {
  if (task.delegation_mode == "local") return run_delegated_worker_task(std::move(run), task);
  if (task.delegation_mode == "a2a") return run_remote_a2a_worker_task(run, task, remote);
  return WorkerFailed{fmt::format(fmt::runtime(kUnsupportedMode), task.delegation_mode)};
}

std::expected<DelegationTask, std::string> execute_claimed_task(
    OrchestratorRun run, const DelegationTask& task, const DelegationService& service, const std::string& plan_id,
    const async::CancellationToken& shutdown,
    const std::function<DelegationWorkerOutcome(OrchestratorRun, const DelegationTask&)>& worker) {
  // A steady clock, so that a change of the system time during the work cannot make a task late.
  // The time is measured around the worker and judged afterwards; nothing here interrupts it.
  const auto started = std::chrono::steady_clock::now();
  DelegationWorkerOutcome outcome = worker(std::move(run), task);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Stopped by the end of the program: the task stays running, and start-up
  // recovery makes it ready again.
  if (shutdown.is_cancelled() && std::holds_alternative<WorkerFailed>(outcome))
    return std::unexpected(std::string(kShutdownText));

  // Each branch below sets the status and exactly one of result and error.
  std::string status;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  // Time is judged before the outcome: a worker that completes after 61 s with a limit of 60 is
  // recorded as "timed_out" and its result is dropped.
  if (worker_over_time(elapsed, task.timeout_seconds)) {
    status = "timed_out";
    error = fmt::format(fmt::runtime(kWorkerOverTime), task.timeout_seconds);
  } else if (auto* completed = std::get_if<WorkerCompleted>(&outcome)) {
    status = kTaskCompleted;
    result = std::move(completed->value);
  } else if (auto* input = std::get_if<WorkerNeedsInput>(&outcome)) {
    status = "waiting_for_input";
    result = std::move(input->value);
  } else if (auto* approval = std::get_if<WorkerNeedsApproval>(&outcome)) {
    status = "waiting_for_approval";
    result = std::move(approval->value);
  } else {
    status = "failed";
    // The three other outcomes are ruled out by now; std::get would throw if the variant held
    // something else.
    error = std::move(std::get<WorkerFailed>(outcome).error);
  }
  auto recorded = service.transition_task(task.id, status, result, error);
  if (recorded) return recorded;
  log_transition_error(plan_id, recorded.error());
  // An outcome that cannot be kept still ends the task, so that its waiters
  // hear of it; a task that ended meanwhile (cancelled) stays as it is.
  auto current = DelegationRepository{service.db, service.hub}.load_task(task.id);
  // Nothing more is written when the task cannot be read, is gone or has ended; the caller gets
  // the first refusal.
  if (!current || !*current || is_terminal_task_status((*current)->status)) return recorded;
  // The text of the refusal becomes the task's error, so the reason is kept with the task.
  auto failed = service.transition_task(task.id, "failed", std::nullopt, recorded.error());
  if (!failed) log_transition_error(plan_id, failed.error());
  // Still the first refusal, even if "failed" was recorded: the caller learns that the real
  // outcome was lost.
  return recorded;
}

}  // namespace morvane::delegation
