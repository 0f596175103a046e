// The remote worker's own rules: its message ids, the capability forms it
// takes and what it needs before it reads anything.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_fake/a2a_fake.hpp"
#include "chat/chat_db_fixture.hpp"
#include "delegation/delegation.hpp"
#include "delegation/remote_worker.hpp"
#include "platform/memory_credential_store.hpp"
#include "records/a2a_run_control.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::delegation::remote_worker_test {
namespace {

using morvane::testing::A2aFake;
using nlohmann::json;
using orchestrator::OrchestratorRun;

// The id depends on nothing but the seed, so sending the same message again carries the same id.
TEST(RemoteWorkerMessageId, IsFixedByItsSeedAndShapedAsAUuid) {
  // A fixed value, so a change in how the id is derived is noticed even if it stays repeatable
  // within one build.
  EXPECT_EQ(a2a_message_id("abc"), "ef09e0f4-895a-451d-a687-95eeef08c409");
  EXPECT_EQ(a2a_message_id("abc"), a2a_message_id("abc"));
  // The third group starts with the version digit 4 and the fourth with a fixed "a", one of the
  // four variant digits a UUID may have there. In the value above those groups are 451d and a687.
  const std::string shape = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}";
  std::set<std::string> seen;
  // Takes in the two forms the worker uses, the task id alone and the task id with a message id,
  // as well as an empty seed and a byte that is not valid UTF-8. All seven must give different
  // ids.
  for (const std::string seed : std::vector<std::string>{"", "abc", "abd", "dt1", "dt1:m1", "dt1:m2", "\xFF"}) {
    const std::string id = a2a_message_id(seed);
    EXPECT_TRUE(morvane::testing::whole_match(id, shape)) << seed << " " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(RemoteWorkerCapability, TakesBothPrefixesExactly) {
  struct Case {
    std::string capability;
    std::optional<std::string> agent;
  };
  // One prefix is removed and the rest is kept as it is, so "a2a:a2a-agent:x" names the agent
  // "a2a-agent:x". A bare prefix gives an empty id, which differs from no match at all. Other
  // case, a leading space or a missing colon don't match.
  const std::vector<Case> cases = {
      {"a2a:weather", "weather"},     {"a2a-agent:weather", "weather"}, {"a2a-agent:", ""},
      {"a2a:", ""},                   {"a2a:a2a-agent:x", "a2a-agent:x"}, {"A2A:weather", std::nullopt},
      {"a2a-agentweather", std::nullopt}, {" a2a:weather", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_worker_agent_id(c.capability), c.agent) << c.capability;
}

class RemoteWorkerTest : public chat::testing::ChatDbTest {};

// Each missing service is named in turn, before any agent is looked up.
TEST_F(RemoteWorkerTest, NamesTheFirstMissingServiceBeforeReadingAnything) {
  DelegationTask task;
  task.id = "dt1";
  task.delegation_mode = "a2a";
  task.assigned_capability_id = "a2a:nope";
  OrchestratorRun run;
  RemoteWorkerServices services;
  // Holds the run, task and services by reference, so each call reports the first thing still
  // missing after the lines before it.
  const auto error = [&] { return std::get<WorkerFailed>(run_remote_a2a_worker_task(run, task, services)).error; };
  EXPECT_EQ(error(), "A2A service is unavailable.");
  // The storage, the service and the journal are checked separately. Setting one doesn't stand in
  // for another, although all three use the same database here.
  run.tool_services.storage = db();
  EXPECT_EQ(error(), "A2A runtime is unavailable.");
  services.a2a = a2a::A2aService{db(), secrets::SecretStore(db(), platform::make_memory_credential_store()),
                                 a2a::A2aRuntime()};
  EXPECT_EQ(error(), "A2A delegation requires database access.");
  run.journal_db = db();
  // Everything needed is there now, so the agent is looked up for the first time.
  EXPECT_EQ(error(), "A2A agent 'nope' was not found.");
  // A capability in the wrong form is reported as such, and not as an agent that wasn't found.
  task.assigned_capability_id = "A2A:nope";
  EXPECT_EQ(error(), "Invalid A2A worker capability 'A2A:nope'.");
}


// A running task "dt1" of plan "p1" assigned to a started agent on the A2A
// fake (followed by polling), over a real database.
class RemoteWorkerDbTest : public chat::testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // Built here and not with the other members, because it takes the database and must follow the
    // base SetUp.
    service_.emplace(a2a::A2aService{db(), secrets::SecretStore(db(), platform::make_memory_credential_store()),
                                     a2a::A2aRuntime()});
    a2a::A2aAgentUpsert input;
    input.name = "peer";
    input.card_url = fake_.card_url();
    auto saved = a2a::a2a_upsert(*service_, input);
    ASSERT_TRUE(saved) << saved.error();
    // The agent has to be saved before it can be started, and before the task is inserted, as the
    // task's capability contains the id that saving gave it.
    ASSERT_TRUE(a2a::a2a_start_agent_by_id(*service_, saved->id));
    exec("INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) VALUES "
         "('p1', 'run-1', 'o', 't0', 't0');"
         "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
         "context_policy, status, attempt_count, created_at, updated_at) VALUES "
         "('dt1', 'p1', 1, 'sum', 'a2a:" + saved->id + "', 'a2a', 'none', 'running', 1, 't1', 't1')");
  }

  // Loads the row each time, so a run sees the ids and progress left by the one before, and any
  // change a test made with exec.
  DelegationTask task() {
    auto loaded = DelegationRepository{db(), hub_}.load_task("dt1");
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }

  // A new parent run for each call; what carries over between calls is in the database and the
  // fake. `history` is what the task's context policy selects from.
  DelegationWorkerOutcome run(std::vector<records::MessageRecord> history = {}) {
    OrchestratorRun parent;
    parent.tool_services.storage = db();
    parent.tool_services.event_hub = hub_;
    parent.journal_db = db();
    parent.history = std::move(history);
    return run_remote_a2a_worker_task(parent, task(), {.a2a = *service_, .shutdown = {}});
  }

  // A message added to the task after its last recorded progress.
  DelegationMessage add(const std::string& kind, json content) {
    auto added = DelegationRepository{db(), hub_}.add_message(
        task(), {.task_id = "dt1", .sender_task_id = std::nullopt, .kind = kind, .content = std::move(content)});
    // The content goes in as given, malformed or not, so the worker is the one to judge it.
    EXPECT_TRUE(added) << added.error();
    return *added;
  }

  // The messages of all SendMessage calls so far, oldest first. The list grows over a whole test,
  // so an unchanged size means that the last run sent nothing.
  std::vector<json> sent() const {
    std::vector<json> out;
    for (const auto& body : fake_.calls("SendMessage")) out.push_back(body["params"]["message"]);
    return out;
  }

  A2aFake fake_{false};
  std::optional<a2a::A2aService> service_;
  events::EventHub hub_{16, 16, 16};
};

// The fake's task under the context id "c1" in place of its usual "ctx-1", so the ids stored from
// it are t1 and c1.
json completed_task() {
  json task = A2aFake::task("t1", "TASK_STATE_COMPLETED", {"4"});
  task["contextId"] = "c1";
  return task;
}

// Which remote call a task makes follows from what it has stored.
TEST_F(RemoteWorkerDbTest, TheStoredIdsAndThePendingMessageChooseTheCall) {
  // Only one of the two ids: a new remote task, with the brief.
  exec("UPDATE delegation_tasks SET remote_task_id='t0'");
  // t0 without a context id can't be continued, so the worker opens a new remote task: the message
  // names no taskId, and its id comes from the task id alone. The reply then stores t1 and c1.
  fake_.result("SendMessage", {{"task", completed_task()}});
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(run()));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_FALSE(sent()[0].contains("taskId"));
  EXPECT_EQ(sent()[0]["messageId"], a2a_message_id("dt1"));

  // Both ids and nothing pending: the remote task is read, not written.
  fake_.set_task(completed_task());
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(run()));
  // Still the one message from the first run; this run made a GetTask call in its place.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(fake_.calls("GetTask").size(), 1u);

  // A message after the last progress goes into the same task as one data part.
  const auto message = add("input", {{"answer", 42}});
  fake_.result("SendMessage", {{"task", completed_task()}});
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(run()));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1]["taskId"], "t1");
  // The stored content travels as it is under "data", without the brief, since the remote task
  // already has that.
  EXPECT_EQ(sent()[1]["parts"], json::parse(R"([{"data":{"answer":42}}])"));
  // The seed joins the task id and the message id, so this differs from the brief's id and from
  // that of any other message to the task.
  EXPECT_EQ(sent()[1]["messageId"], a2a_message_id("dt1:" + message.id));
  // The reply's progress ends the message's pending state.
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(run()));
  // Sending the message recorded new progress, so it is no longer pending. The last run reads the
  // task, which makes the second GetTask call.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(fake_.calls("GetTask").size(), 2u);
}

// The request inside the decision names its own remote task and context, so the decision can be
// sent although the row has neither. A decision that can't be read, or has no action, fails the
// task before anything is sent.
TEST_F(RemoteWorkerDbTest, AnApprovedDecisionIsSentEvenWithoutRemoteIds) {
  records::A2aRunControlRequest request;
  request.task_id = "t1";
  request.context_id = "c1";
  request.remote_state = "TASK_STATE_INPUT_REQUIRED";
  request.extension_type = "pelko.run_control";
  request.version = "1";
  request.approval_id = "a1";
  request.allowed_actions = {"approve", "reject"};
  // The decision goes out under this id from the request, not under one derived from the task.
  request.continuation_message_id = "c0ffee00-0000-4000-8000-000000000001";
  request.summary = "Delete it?";
  request.raw_task = json::object();
  add("a2a_run_control", records::a2a_run_control_arguments({.request = request, .action = "approve"}));
  fake_.result("SendMessage", {{"task", completed_task()}});
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(outcome));
  // The summary is the text of the remote task's artifact, and the whole remote task is kept
  // beside it as the result, along with both remote ids.
  EXPECT_EQ(std::get<WorkerCompleted>(outcome).value,
            (json{{"summary", "4"}, {"result", completed_task()}, {"remoteTaskId", "t1"}, {"remoteContextId", "c1"}}));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["messageId"], request.continuation_message_id);
  EXPECT_EQ(sent()[0]["parts"][0]["data"]["action"], "approve");

  struct Case {
    json content;
    std::string error;
  };
  // The first content isn't a run-control request at all; the second is a complete request in
  // which nobody has decided.
  const std::vector<Case> cases = {
      {{{"other", 1}}, "Trusted A2A run-control message is malformed."},
      {records::a2a_run_control_arguments({.request = request, .action = std::nullopt}),
       "Trusted A2A run-control message is missing its action."},
  };
  for (const auto& c : cases) {
    // Neither failure records progress, so the first bad message is still pending when the second
    // is added. The second error shows that the latest pending message is the one read.
    add("a2a_run_control", c.content);
    const auto failed = run();
    ASSERT_TRUE(std::holds_alternative<WorkerFailed>(failed)) << c.error;
    EXPECT_EQ(std::get<WorkerFailed>(failed).error, c.error);
  }
  // Just the approved decision from above; neither bad message reached the agent.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(RemoteWorkerDbTest, TheBriefCarriesTheParentsMessagesAndStopsAtAMissingArtifact) {
  // The fixture stores the policy "none", which would leave the parent's history out of the brief.
  exec("UPDATE delegation_tasks SET context_policy='all'");
  // The agent answers with a message and opens no task. Its text is trimmed, so " 4 " gives the
  // summary "4", and there is no remote task id to report.
  fake_.result("SendMessage", {{"message", {{"role", "ROLE_AGENT"}, {"parts", {{{"text", " 4 "}}}}}}});
  const auto outcome = run({records::MessageRecord{.id = "m1", .role = "user", .kind = "user", .agent_name = std::nullopt,
                                                   .content = "add 2 and 2", .created_at = "t0", .attachments = {}}});
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(outcome));
  EXPECT_EQ(std::get<WorkerCompleted>(outcome).value["summary"], "4");
  EXPECT_EQ(std::get<WorkerCompleted>(outcome).value["remoteTaskId"], nullptr);
  // The brief is JSON sent as the text of the first part, so it is parsed again. Its context
  // entries carry content, kind and role; the message's own id and time are left out.
  const json brief = json::parse(sent()[0]["parts"][0]["text"].get<std::string>());
  EXPECT_EQ(brief["context"], json::parse(R"([{"content":"add 2 and 2","kind":"user","role":"user"}])"));

  // Even a re-read stops at a missing artifact, before anything is sent.
  exec("UPDATE delegation_tasks SET remote_task_id='t1', remote_context_id='c1', input_artifact_ids_json='[\"nope\"]'");
  // With both remote ids stored and no message pending, this run would be a plain read. The
  // artifacts are still loaded first, so it fails before calling the agent.
  const auto failed = run();
  ASSERT_TRUE(std::holds_alternative<WorkerFailed>(failed));
  EXPECT_EQ(std::get<WorkerFailed>(failed).error, "Delegation artifact 'nope' does not exist.");
  // Counts calls of every method: the one SendMessage from above and no GetTask.
  EXPECT_EQ(fake_.calls().size(), 1u);
}

TEST_F(RemoteWorkerDbTest, AWorkingReplyWithoutAnIdIsTakenAsAMessage) {
  // A task without an id can't be polled, so although its state is "working" there is nothing to
  // wait for. The reply is accepted as the final answer, with a fixed summary and the reply itself
  // as the result.
  const json anonymous = {{"status", {{"state", "TASK_STATE_WORKING"}}}};
  fake_.result("SendMessage", {{"task", anonymous}});
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(outcome));
  EXPECT_EQ(std::get<WorkerCompleted>(outcome).value,
            (json{{"summary", "Remote agent returned a message."}, {"result", anonymous}}));
  EXPECT_TRUE(fake_.calls("GetTask").empty());
}

// The wait lasts the smaller of the agent's and the task's timeouts.
TEST_F(RemoteWorkerDbTest, AWaitPastTheTasksTimeIsGivenUpAndTheRemoteTaskCancelled) {
  // One second is the smaller of the two timeouts here, as the error text shows. The test really
  // waits that long.
  exec("UPDATE delegation_tasks SET timeout_seconds=1");
  json working = A2aFake::task("t1", "TASK_STATE_WORKING");
  fake_.result("SendMessage", {{"task", working}});
  // Each poll finds the task still working, so it is the time limit that ends the wait.
  fake_.set_task(working);
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<WorkerFailed>(outcome));
  EXPECT_EQ(std::get<WorkerFailed>(outcome).error,
            "A2A task 't1' timed out after 1 seconds; remote cancellation was requested.");
  const auto cancels = fake_.calls("CancelTask");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"], "t1");
  // The ids were stored while waiting and outlast the failure, so the row still tells which remote
  // task it was.
  EXPECT_EQ(text("SELECT remote_task_id || ' ' || remote_context_id FROM delegation_tasks"), "t1 ctx-1");
}

}  // namespace
}  // namespace morvane::delegation::remote_worker_test
