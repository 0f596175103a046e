/*
 * Exercises how a run's session state, turn writes, results, approvals and queued steers are
 * stored and read back, starting from a conversation c with a running run r. The database tests
 * set up rows with plain SQL or with the storage calls and then check mostly through SQL, so that
 * writing and reading are pinned apart from each other. Steps inside a test build on the rows left
 * by the ones before, so their order matters. The last test needs no database: it checks in memory
 * how files held in the session state move onto a result's messages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/run_endings_service.hpp"
#include "chat/context_inputs.hpp"
#include "chat/run_state_storage.hpp"
#include "chat_db_fixture.hpp"
#include "records/conversation_runtime_state.hpp"

namespace morvane::chat {
namespace {

class RunStateStorageTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    create("c");
    add_run("c", "r", "running");
  }

  // Joins the three columns into one string such as "running|-|Turn", so one comparison covers
  // them all. COALESCE is needed because || with a NULL gives NULL in SQL; summary has no such
  // guard, so a null summary would blank the whole string.
  std::string run_row() {
    return text("SELECT status || '|' || COALESCE(finished_at, '-') || '|' || summary FROM execution_runs WHERE id = 'r'");
  }

  // The iteration number 3 is the marker that later reads look for to recognise this state.
  static records::RunSessionState planned(const std::string& plan) {
    records::RunSessionState state;
    state.plan_markdown = plan;
    state.loop_iteration = 3;
    return state;
  }

  // Only the tool name varies, because it is what ties an approval to one of the run's steps.
  static NewPendingApproval approval(const std::string& tool) {
    return NewPendingApproval{"approval-batch-3", "approval-call-3", "builtin", "fs", tool, "write", "Writes a file",
                              {}, "{\"kind\":\"fileAccess\"}", "2026-02-01T00:00:00Z"};
  }
};

TEST_F(RunStateStorageTest, FirstIterationIsSeededFromTheConversationThenTheStoredStateWins) {
  records::ConversationRuntimeState runtime;
  runtime.latest_plan_markdown = "conversation plan";
  // The plan is placed on the conversation only, so the first load for the run has to fall back to
  // it.
  exec("UPDATE conversations SET runtime_state_json = '" + records::serialize_conversation_runtime_state(runtime) +
       "' WHERE id = 'c'");
  auto seeded = load_run_iteration_state(db(), "r", "c");
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  EXPECT_EQ(seeded->plan_markdown, "conversation plan");
  // The outer value says that the read worked and the inner one that an endpoint is recorded. A
  // run without an endpoint is therefore an empty success, not an error.
  EXPECT_FALSE(load_run_model_endpoint(db(), "r").value().has_value());
  EXPECT_FALSE(load_iteration_start(db(), "r", "c").value().inject_steers);
  // The status column is left out here, so the check below also relies on the column's default
  // counting as waiting to be injected.
  exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('st1', 'c', 'x', 'x')");
  auto begun = load_iteration_start(db(), "r", "c");
  ASSERT_TRUE(begun.has_value()) << begun.error();
  EXPECT_TRUE(begun->inject_steers);
  // Comparing the serialized text covers every field that is stored, and shows that a waiting
  // steer changes the flag but not the state.
  EXPECT_EQ(records::serialize_run_session_state(begun->state), records::serialize_run_session_state(*seeded));

  const auto state = planned("run plan");
  // One call has to update both rows: the run gets the state text, while the conversation gets the
  // new time and a copy of the plan, as the reads below confirm.
  ASSERT_TRUE(persist_run_turn_state(db(), "c", "r", state, "Turn 3", records::serialize_run_session_state(state),
                                     "2026-02-01T00:00:00Z")
                  .has_value());
  EXPECT_EQ(load_run_iteration_state(db(), "r", "c").value().loop_iteration, 3u);
  EXPECT_EQ(load_iteration_start(db(), "r", "c").value().state.loop_iteration, 3u);
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2026-02-01T00:00:00Z");
  EXPECT_EQ(text("SELECT json_extract(runtime_state_json, '$.latestPlanMarkdown') FROM conversations"), "run plan");

  // The older wrapped form reads alike; an object of neither form does not.
  exec("UPDATE execution_runs SET state_json = json_object('sessionState', json(state_json))");
  EXPECT_EQ(load_run_iteration_state(db(), "r", "c").value().loop_iteration, 3u);
  // This is valid JSON but holds neither a session state nor a wrapper round one, so the load must
  // fail with a fixed text instead of falling back to the conversation again.
  exec("UPDATE execution_runs SET state_json = '{\"other\":1}'");
  EXPECT_EQ(load_iteration_start(db(), "r", "c").error(), "missing sessionState");
}

TEST_F(RunStateStorageTest, ATurnStartReadsItsContextWithItsStateUnlessSteersGoFirst) {
  add_message("c", "m1", "2026-01-01T00:00:01Z");
  add_message("c", "m2", "2026-01-01T00:00:02Z", "assistant", "orchestrator", "answer");
  auto begun = load_iteration_start(db(), "r", "c");
  ASSERT_TRUE(begun.has_value()) << begun.error();
  ASSERT_TRUE(begun->inputs.has_value());
  auto apart = load_context_inputs(db(), "c", "r");
  ASSERT_TRUE(apart.has_value()) << apart.error();
  // Checking the size first keeps the comparison below from passing on two empty contexts.
  ASSERT_EQ(apart->messages.size(), 2u);
  EXPECT_EQ(*begun->inputs, *apart);

  // The steers change the transcript, so the context is read after them.
  exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('st1', 'c', 'x', 'x')");
  begun = load_iteration_start(db(), "r", "c");
  ASSERT_TRUE(begun.has_value()) << begun.error();
  EXPECT_TRUE(begun->inject_steers);
  // The absent inputs tell the caller to inject the steers first and load the context afterwards.
  EXPECT_FALSE(begun->inputs.has_value());

}

// Late writes to a stopped run report success yet change nothing: not the run row, the
// conversation's time or the messages. Callers therefore can't tell from the return value that a
// write was dropped.
TEST_F(RunStateStorageTest, TurnAndResultWritesNeverReviveAStoppedRun) {
  // A waiting run is not a stopped one. The turn write below has to bring it back to running and
  // clear its finish time.
  exec("UPDATE execution_runs SET status = 'waiting', finished_at = 'x' WHERE id = 'r'");
  const auto state = planned("p");
  const auto json_text = records::serialize_run_session_state(state);
  ASSERT_TRUE(persist_run_turn_state(db(), "c", "r", state, "Turn", json_text, "2026-02-01T00:00:00Z").has_value());
  EXPECT_EQ(run_row(), "running|-|Turn");

  ASSERT_TRUE(stop_active_run(db(), "c").has_value());
  const std::string stopped = run_row();
  const std::string touched = text("SELECT updated_at FROM conversations");
  // The summary "Late" and the 2030 time would show up in the run row or the conversation if this
  // write got through.
  ASSERT_TRUE(persist_run_turn_state(db(), "c", "r", state, "Late", json_text, "2030-01-01T00:00:00Z").has_value());
  // The result carries a message so that the count of 0 at the end proves the transcript is
  // guarded as well as the run row.
  ChatRunResult result{"completed", "Done", "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z", json_text,
                       {NewChatMessage{"assistant", "Answer", "2030-01-01T00:00:00Z", {}, std::nullopt, "orchestrator"}},
                       std::nullopt};
  ASSERT_TRUE(persist_run_result(db(), "r", "c", result).has_value());
  EXPECT_EQ(run_row(), stopped);
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), touched);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages"), 0);
}

TEST_F(RunStateStorageTest, WaitingResultReplacesTheApprovalAndLinksItsStep) {
  // Three steps compete for the approval. s-old has the right tool but is older, s-other is the
  // newest but has another tool, so the expected link to s-new needs both the tool name and the
  // start time to be weighed.
  exec("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, tool_name, started_at) VALUES "
       "('s-old', 'r', 'a', 'approval', 'waiting', 'write_file', '2026-01-01T00:00:01Z'), "
       "('s-new', 'r', 'a', 'approval', 'running', 'write_file', '2026-01-01T00:00:02Z'), "
       "('s-other', 'r', 'a', 'approval', 'running', 'delete_file', '2026-01-01T00:00:03Z')");
  const auto json_text = records::serialize_run_session_state(planned("p"));
  ChatRunResult waiting{"waiting", "Waiting for approval", "2026-02-01T00:00:00Z", std::nullopt, json_text, {},
                        approval("write_file")};
  ASSERT_TRUE(persist_run_result(db(), "r", "c", waiting).has_value());
  // Storing the same result again must replace the approval, whose id is unchanged, and must still
  // be accepted while the run is waiting.
  ASSERT_TRUE(persist_run_result(db(), "r", "c", waiting).has_value());
  EXPECT_EQ(run_row(), "waiting|-|Waiting for approval");
  // group_concat would list a second row after a comma, so this single triple also proves that one
  // approval is left. The empty warnings are stored as an empty JSON array, not as null.
  EXPECT_EQ(text("SELECT group_concat(agent_step_id || '|' || warnings_json || '|' || created_at) FROM "
                 "execution_pending_approvals"),
            "s-new|[]|2026-02-01T00:00:00Z");

  // A result without an approval removes the one still stored, so a finished run leaves nothing to
  // approve.
  ChatRunResult done{"completed", "Done", "2026-02-02T00:00:00Z", "2026-02-02T00:00:00Z", json_text, {}, std::nullopt};
  ASSERT_TRUE(persist_run_result(db(), "r", "c", done).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 0);
  EXPECT_EQ(run_row(), "completed|2026-02-02T00:00:00Z|Done");
}

TEST_F(RunStateStorageTest, InjectionTakesQueuedSteersOnlyAndWritesNothingWithoutThem) {
  create("other");
  ASSERT_TRUE(inject_pending_steers(db(), "c", "r", "2026-03-01T00:00:00Z").has_value());
  // The time is still the one the conversation started with, so a call that finds no steers
  // doesn't touch the conversation.
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id = 'c'"), "2026-01-01T00:00:00Z");
  exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at, status) VALUES "
       "('s1', 'c', 'first', 't', 'queued'), ('s2', 'c', 'second', 't', 'queued'), "
       "('s3', 'other', 'elsewhere', 't', 'queued')");
  ASSERT_TRUE(inject_pending_steers(db(), "c", "r", "2026-03-01T00:00:00Z").has_value());
  // The subquery fixes the order by rowid before group_concat joins the rows. Both steers were
  // queued at 't', but their messages carry the time of injection.
  EXPECT_EQ(text("SELECT group_concat(content || '@' || created_at, ',') FROM "
                 "(SELECT * FROM execution_messages ORDER BY rowid)"),
            "first@2026-03-01T00:00:00Z,second@2026-03-01T00:00:00Z");
  // The one still queued is s3, which belongs to the other conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_chat_steers WHERE status = 'queued'"), 1);
  // An unknown run gives a default configuration with streaming on, not an error.
  EXPECT_TRUE(load_run_config(db(), "no-such-run").value().streaming_enabled);
}

}  // namespace
}  // namespace morvane::chat

namespace morvane::chat {
namespace {

// The files a run wrote go with its last answer, or with a message of their
// own when it has none; the run's state no longer lists them afterwards.
TEST(WorkspaceFileAttachmentTest, FilesGoWithTheLastAnswerOrAMessageOfTheirOwn) {
  records::RunSessionState state;
  records::MessageAttachmentDraft file;
  file.id = "att-1";
  file.display_name = "report.md";
  state.pending_workspace_attachments = {file};
  const auto message = [](std::string role, std::string content) {
    return NewChatMessage{.role = std::move(role), .content = std::move(content), .created_at = "t"};
  };
  // count and attached_to describe the messages after the call. The row without an assistant
  // message starts with one message and ends with two, the file sitting on the new one at index 1.
  struct Case {
    std::string label;
    std::vector<NewChatMessage> messages;
    std::size_t count;
    std::size_t attached_to;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"last assistant message", {message("assistant", "First"), message("assistant", "Wrote it"), message("tool", "x")},
       3, 1, "Wrote it"},
      {"no assistant message", {message("tool", "x")}, 2, 1, "Created workspace file."},
  };
  for (const auto& c : cases) {
    ChatRunResult result{.status = "completed", .state_json = records::serialize_run_session_state(state),
                         .messages = c.messages};
    // The callback supplies the id for a message that has to be created; the fixed value is
    // recognised in the last check of this test.
    ASSERT_TRUE(attach_workspace_files(result, [](std::string_view) { return std::string("msg-new"); })) << c.label;
    ASSERT_EQ(result.messages.size(), c.count) << c.label;
    const NewChatMessage& with = result.messages[c.attached_to];
    EXPECT_EQ(with.content, c.content) << c.label;
    ASSERT_EQ(with.attachments.size(), 1u) << c.label;
    EXPECT_EQ(with.attachments[0].id, "att-1");
    for (std::size_t i = 0; i < result.messages.size(); ++i)
      if (i != c.attached_to) EXPECT_TRUE(result.messages[i].attachments.empty()) << c.label;
    // The state is read from the result, whose text the call rewrites. The local state keeps its
    // file, so each case starts from the same input.
    auto left = records::parse_run_session_state(*result.state_json);
    ASSERT_TRUE(left) << left.error();
    EXPECT_TRUE(left->pending_workspace_attachments.empty()) << "attached once only";
  }
  // A run with no messages at all also gets one for its files. The lambda returns a value, so it
  // has to use EXPECT_TRUE: ASSERT_TRUE would return without one and not compile.
  const NewChatMessage own = [&]() -> NewChatMessage {
    ChatRunResult result{.status = "completed", .state_json = records::serialize_run_session_state(state)};
    EXPECT_TRUE(attach_workspace_files(result, [](std::string_view) { return std::string("msg-new"); }));
    return result.messages.at(0);
  }();
  EXPECT_EQ(own.role, "assistant");
  EXPECT_EQ(own.agent_name, "orchestrator");
  EXPECT_EQ(own.id, "msg-new");
}

}  // namespace
}  // namespace morvane::chat
