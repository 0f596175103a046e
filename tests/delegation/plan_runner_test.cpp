// What a runner records for a worker's outcome, with the worker played by
// a function: the time judgement, the refused records and the shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_db_fixture.hpp"
#include "delegation/delegation.hpp"
#include "delegation/plan_runner.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::delegation::plan_runner_test {
namespace {

using nlohmann::json;
using orchestrator::OrchestratorRun;

// Runs claimed tasks against a real database. Each call to service() builds a new service with its
// own event hub, so what passes from one step to the next goes through the database rows and not
// through the service object.
class PlanRunnerTest : public chat::testing::ChatDbTest {
 protected:
  DelegationService service() { return {db(), events::EventHub(16, 16, 16)}; }

  // A claimed (running) local task of a new plan.
  DelegationTask claimed() {
    // Creating, dispatching and claiming have to come in this order, as the claim takes tasks
    // already dispatched to the plan. Each call makes its own plan, so asking for up to 3 tasks
    // returns exactly this one, even when a test has claimed others before.
    auto plan = service().create_plan({.root_run_id = "run-1", .conversation_id = "conv-1", .process_run_id = {},
                                       .objective = "o"});
    EXPECT_TRUE(plan) << plan.error();
    NewDelegationTask task;
    task.objective = "t";
    task.assigned_capability_id = "local-agent:default";
    task.delegation_mode = "local";
    auto dispatched = service().dispatch_tasks({.plan_id = plan->id, .tasks = {task}});
    EXPECT_TRUE(dispatched) << dispatched.error();
    auto running = service().claim_ready_tasks(plan->id, 3);
    EXPECT_TRUE(running && running->size() == 1u);
    return running->front();
  }

  // Reads the row again, because the DelegationTask a test holds is a copy from the claim and
  // doesn't follow later transitions.
  DelegationTask stored(const DelegationTask& task) {
    auto loaded = DelegationRepository{db(), events::EventHub(16, 16, 16)}.load_task(task.id);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }

  // Plays the worker with a function that ignores its arguments, sleeps for `takes` and returns
  // `outcome`. By default it takes no time and the shutdown token is not cancelled, so a test
  // names just the condition it is about.
  std::expected<DelegationTask, std::string> execute(const DelegationTask& task, DelegationWorkerOutcome outcome,
                                                     std::chrono::milliseconds takes = {},
                                                     const async::CancellationToken& shutdown = {}) {
    return execute_claimed_task(OrchestratorRun{}, task, service(), task.plan_id, shutdown,
                                [&](OrchestratorRun, const DelegationTask&) {
                                  std::this_thread::sleep_for(takes);
                                  return outcome;
                                });
  }
};

TEST_F(PlanRunnerTest, EachOutcomeBecomesItsTransition) {
  struct Case {
    DelegationWorkerOutcome outcome;
    std::string status;
    json result;
    std::optional<std::string> error;
  };
  // The first three outcomes store their JSON as the result and leave the error empty. A failure
  // does the reverse: its text becomes the error and there is no result.
  const std::vector<Case> cases = {
      {WorkerCompleted{{{"summary", "s"}}}, "completed", {{"summary", "s"}}, std::nullopt},
      {WorkerNeedsInput{{{"question", "q"}}}, "waiting_for_input", {{"question", "q"}}, std::nullopt},
      {WorkerNeedsApproval{{{"summary", "ok?"}}}, "waiting_for_approval", {{"summary", "ok?"}}, std::nullopt},
      {WorkerFailed{"broken"}, "failed", nullptr, "broken"},
  };
  for (const auto& c : cases) {
    // A new task for each case, since the transition under test starts from "running".
    const auto task = claimed();
    auto recorded = execute(task, c.outcome);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->status, c.status);
    // An absent result reads as JSON null here, which matches the nullptr of the failed case.
    EXPECT_EQ(recorded->result.value_or(nullptr), c.result);
    EXPECT_EQ(recorded->error_message, c.error);
  }
}

TEST_F(PlanRunnerTest, AWorkerOverItsTimeIsTimedOutWhateverItReturned) {
  auto task = claimed();
  // Changes the local copy that is handed to the runner; the stored row keeps its own timeout.
  // With a limit of 0 seconds the 5 ms sleep is already too long.
  task.timeout_seconds = 0;  // as the runner judges it
  auto recorded = execute(task, WorkerCompleted{{{"summary", "late"}}}, std::chrono::milliseconds(5));
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->status, "timed_out");
  EXPECT_EQ(recorded->error_message, "Delegation worker exceeded its 0 second timeout.");
  // The late answer is dropped, not kept beside the timeout.
  EXPECT_EQ(recorded->result, std::nullopt);

  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The limit itself still counts as in time: 1000 ms against 1 second is not over, 1001 ms is.
  // The comparison keeps the milliseconds, so one past the limit is not rounded away.
  EXPECT_FALSE(worker_over_time(seconds(1), 1));
  EXPECT_TRUE(worker_over_time(seconds(1) + milliseconds(1), 1));
  EXPECT_FALSE(worker_over_time(milliseconds(999), 1));
}

TEST_F(PlanRunnerTest, ARefusedRecordFailsTheTaskUnlessItHasEndedMeanwhile) {
  // Too large to keep: the task still ends, with the refusal.
  const auto big = claimed();
  // 1100000 characters are more than the 1048576 bytes a result may have. The caller gets the
  // refusal as its error, and the task is failed with the same text so that it doesn't stay
  // running.
  auto refused = execute(big, WorkerCompleted{{{"result", std::string(1100000, 'x')}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "result exceeds the 1048576-byte limit.");
  EXPECT_EQ(stored(big).status, "failed");
  EXPECT_EQ(stored(big).error_message, "result exceeds the 1048576-byte limit.");

  // Cancelled while the worker ran: it stays cancelled.
  const auto cancelled = claimed();
  // Changes the row while the local copy still says "running". The transition is judged by the
  // stored status, so the late completion is refused, and the failure that normally follows a
  // refusal doesn't replace "cancelled".
  ASSERT_TRUE(service().cancel_tasks({cancelled.id}));
  auto late = execute(cancelled, WorkerCompleted{{{"summary", "s"}}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Invalid delegation task transition from 'cancelled' to 'completed'.");
  EXPECT_EQ(stored(cancelled).status, "cancelled");
}

TEST_F(PlanRunnerTest, AWorkerStoppedByShutdownRecordsNothing) {
  const auto task = claimed();
  async::CancellationToken shutdown;
  shutdown.cancel();
  // A failure under a cancelled shutdown token is taken as the stop itself and not as the task's
  // own end, so the caller gets an error and no transition is written.
  EXPECT_FALSE(execute(task, WorkerFailed{"Run stopped before the next orchestrator turn."}, {}, shutdown));
  // Still being "running" is also what lets the same task take the completion below.
  EXPECT_EQ(stored(task).status, "running");
  // A worker that finished before the stop reached it is kept.
  EXPECT_EQ(execute(task, WorkerCompleted{{{"summary", "s"}}}, {}, shutdown)->status, "completed");
}

TEST_F(PlanRunnerTest, TheWorkerIsChosenByTheExactMode) {
  // Other case, an unknown word and an empty string are all refused, with the mode quoted as it
  // was given.
  for (const std::string mode : {"LOCAL", "remote", ""}) {
    DelegationTask task;
    task.delegation_mode = mode;
    const auto outcome = run_delegation_worker(OrchestratorRun{}, task);
    ASSERT_TRUE(std::holds_alternative<WorkerFailed>(outcome)) << mode;
    EXPECT_EQ(std::get<WorkerFailed>(outcome).error, "Unsupported delegation mode '" + mode + "'.");
  }
  // The mode "a2a" gets through to the remote worker, as its own complaint shows: this run has no
  // storage.
  DelegationTask remote;
  remote.delegation_mode = "a2a";
  remote.assigned_capability_id = "a2a:peer";
  EXPECT_EQ(std::get<WorkerFailed>(run_delegation_worker(OrchestratorRun{}, remote)).error,
            "A2A service is unavailable.");
}

TEST_F(PlanRunnerTest, ARunnerStartsOnlyWithEverythingItNeeds) {
  OrchestratorRun run;
  auto host = std::make_shared<DelegationHost>();
  const DelegationRunScope scope{.root_run_id = "run-1", .conversation_id = {}, .process_run_id = {}};
  // Gives the error text, or an empty string if the runner did start. It holds `run` and `host` by
  // reference, so each call sees what was added since the last one, and the error moves on to the
  // next requirement in order.
  const auto start = [&] {
    auto started = start_delegation_plan_runner(run, host, scope, "p1");
    return started ? std::string() : started.error();
  };
  EXPECT_EQ(start(), "Delegation workers require durable database access.");
  run.tool_services.storage = db();
  EXPECT_EQ(start(), "Delegation workers require the application task supervisor.");
  std::vector<std::string> names;
  // Refuses every registration, so no runner body is started; it just notes the name it was
  // offered.
  host->register_task = [&](std::string name, PlanRunnerBody) -> std::expected<bool, std::string> {
    names.push_back(std::move(name));
    return std::unexpected(std::string("Task supervisor is not active."));
  };
  EXPECT_EQ(start(), "Application state is unavailable.");
  async::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  host->runtime = &runtime;
  EXPECT_EQ(start(), "Delegation workers require the shared event hub.");
  run.tool_services.event_hub = events::EventHub(16, 16, 16);
  EXPECT_EQ(start(), "Task supervisor is not active.");
  // A single entry shows that the earlier refusals came before anything was registered, and that
  // the name is built from the plan id.
  EXPECT_EQ(names, (std::vector<std::string>{"delegation.p1"}));
}

}  // namespace
}  // namespace morvane::delegation::plan_runner_test
