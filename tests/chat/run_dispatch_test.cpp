/*
 * Sends messages and asks for follow-up runs against a test database, then reads the rows back
 * with SQL to check what was stored. A sent message starts a run when the conversation is free,
 * and is queued as a steer when a run is active. Queued steers later become user messages of one
 * new run, in batches of at most a hundred. The fixture builds messages and fills the queue, and
 * each test moves run states by direct SQL between calls. Stopping comes from the run endings
 * service and is used here to end a run that a send started.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/run_dispatch_service.hpp"
#include "chat/run_endings_service.hpp"
#include "chat_db_fixture.hpp"

namespace morvane::chat {
namespace {

model::ModelEndpointSnapshot endpoint() {
  model::ModelEndpointSnapshot snapshot;
  snapshot.id = "ep1";
  snapshot.name = "Main";
  snapshot.provider = "openai";
  snapshot.protocol = "responses";
  snapshot.auth_kind = "apiKey";
  snapshot.config_json = "{}";
  return snapshot;
}

class RunDispatchTest : public testing::ChatDbTest {
 protected:
  // The time given here is what the tests look for in the run's started_at, the message's
  // created_at, the conversation's updated_at and the steers' injected_at. The id becomes the
  // run's root message when the message starts the run directly; a message that joins queued
  // steers gets another id.
  UserMessageRun message(const std::string& conversation, const std::string& content, const std::string& id,
                         const std::string& at = "2026-02-01T10:00:00Z") {
    return UserMessageRun{conversation, content, {}, at, id, NormalizedRunConfig{}, endpoint()};
  }

  // Builds one INSERT, so n must be at least 1: with 0 the statement would end after VALUES. Ids
  // are padded to three digits so that text order equals queue order, and all rows share one
  // created_at. Numbering restarts at steer-000 on each call.
  void queue_steers(const std::string& conversation, int n) {
    std::string sql = "INSERT INTO pending_chat_steers (id, conversation_id, content, created_at, status) VALUES ";
    for (int i = 0; i < n; ++i) {
      sql += fmt::format("{}('steer-{:03}', '{}', 'steer {}', '2026-01-01T00:00:00Z', 'queued')", i ? ", " : "", i,
                         conversation, i);
    }
    exec(sql);
  }
};

TEST_F(RunDispatchTest, FirstMessageStartsOneRunWithItsConfigAndEndpoint) {
  create("c");
  exec("UPDATE conversations SET title = 'New Conversation' WHERE id = 'c'");
  // The repeated spaces and the line break must survive in the stored message but collapse to
  // single spaces in the title. The title then keeps 45 characters and adds three dots, 48 in all.
  const std::string content = "Please   summarise\nthe quarterly report and list every open question in it";
  auto outcome = prepare_send_dispatch(db(), message("c", content, "msg-1"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* start = std::get_if<ChatRunStart>(&*outcome);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->conversation_id, "c");
  EXPECT_EQ(start->run_id.rfind("run", 0), 0u);

  // finished_at is tested with IS NULL because joining a NULL with || would turn the whole row
  // text into NULL.
  EXPECT_EQ(text("SELECT status || '|' || summary || '|' || top_agent || '|' || root_message_id || '|' || started_at "
                 "|| '|' || (finished_at IS NULL) FROM execution_runs"),
            "running|Planning next turn|orchestrator|msg-1|2026-02-01T10:00:00Z|1");
  EXPECT_EQ(text("SELECT run_config_json FROM execution_runs"),
            "{\"mcp_filter\":null,\"a2a_filter\":null,\"skill_filter\":null,\"streaming_enabled\":true,"
            "\"load_from_start_ids\":[],\"auto_allow_write_ids\":[],\"auto_allow_destructive_ids\":[]}");
  // Parsed rather than compared as text, so other members and their order don't matter here,
  // unlike the exact config string above.
  const auto state = nlohmann::json::parse(text("SELECT state_json FROM execution_runs"));
  EXPECT_EQ(state["modelEndpointSnapshot"]["id"], "ep1");
  EXPECT_EQ(state["loopIteration"], 0);
  // The user message carries no run id, although the run names it as its root message.
  EXPECT_EQ(text("SELECT role || '|' || content || '|' || created_at || '|' || (run_id IS NULL) FROM "
                 "execution_messages"),
            "user|" + content + "|2026-02-01T10:00:00Z|1");
  EXPECT_EQ(text("SELECT title || '|' || updated_at FROM conversations"),
            "Please summarise the quarterly report and lis...|2026-02-01T10:00:00Z");

  // Three answers are told apart: true while the run is running, false once it was stopped, and an
  // error for an id that has no row.
  auto check = check_run_start(db(), start->run_id);
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(*check);
  ASSERT_TRUE(stop_active_run(db(), "c").has_value());
  EXPECT_FALSE(check_run_start(db(), start->run_id).value());
  auto unknown = check_run_start(db(), "run-none");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Query returned no rows");
}

TEST_F(RunDispatchTest, ConcurrentMessagesMakeOneRunAndOneSteer) {
  create("c");
  auto send = [this](std::string id) { return prepare_send_dispatch(db(), message("c", "hi " + id, id)); };
  // std::launch::async forces a thread for each send; the default policy could put both off until
  // get() and run them one after the other.
  auto first = std::async(std::launch::async, send, "msg-a");
  auto second = std::async(std::launch::async, send, "msg-b");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Either thread may win, so the check is that exactly one outcome is a run start. The loser's
  // text is found in the queue and not among the messages.
  EXPECT_NE(std::holds_alternative<ChatRunStart>(*a), std::holds_alternative<ChatRunStart>(*b));
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_chat_steers WHERE status = 'queued'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages"), 1);
}

TEST_F(RunDispatchTest, AttachmentsAreRefusedWhileARunOrQueueIsActive) {
  create("c");
  // A waiting run counts as active, just as a running one does.
  add_run("c", "run-w", "waiting");
  auto with_file = message("c", "see file", "msg-1");
  records::MessageAttachmentDraft file;
  file.id = "att";
  file.source_kind = "upload";
  with_file.attachments.push_back(file);
  auto refused = prepare_send_dispatch(db(), with_file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kAttachmentsWhileActive);

  // With the run ended, the two queued steers are the sole reason left to refuse the file, and the
  // error differs accordingly. The count after it shows that a refused message is not queued
  // either.
  exec("UPDATE execution_runs SET status = 'completed'");
  queue_steers("c", 2);
  auto queued_refusal = prepare_send_dispatch(db(), with_file);
  ASSERT_FALSE(queued_refusal.has_value());
  EXPECT_EQ(queued_refusal.error(), kAttachmentsWhileQueued);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_chat_steers"), 2);

  // Without the file the message joins the queue and one run takes all three.
  auto started = prepare_send_dispatch(db(), message("c", "third", "msg-unused"));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto run_id = std::get<ChatRunStart>(*started).run_id;
  EXPECT_EQ(text("SELECT group_concat(content, ',') FROM (SELECT content FROM execution_messages ORDER BY rowid)"),
            "steer 0,steer 1,third");
  // The oldest steer's message is the root, not the message that set off the run. Its id is made
  // during injection, so it is read from the steer row.
  EXPECT_EQ(text("SELECT root_message_id FROM execution_runs WHERE id = '" + run_id + "'"),
            text("SELECT injected_message_id FROM pending_chat_steers WHERE id = 'steer-000'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_chat_steers WHERE status = 'injected' AND injected_run_id = '" +
                  run_id + "' AND injected_at = '2026-02-01T10:00:00Z'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages WHERE id = 'msg-unused'"), 0);
}

TEST_F(RunDispatchTest, FollowUpRunTakesTheOldestHundredSteers) {
  create("c");
  add_run("c", "run-1", "running");
  queue_steers("c", 150);
  // Two layers: the outer value says the call worked, the inner one is empty because no run is due
  // while run-1 is running.
  auto while_running = spawn_follow_up_run(db(), "c", {}, endpoint());
  ASSERT_TRUE(while_running.has_value());
  EXPECT_FALSE(while_running->has_value());

  exec("UPDATE execution_runs SET status = 'failed'");
  auto follow_up = spawn_follow_up_run(db(), "c", {}, endpoint());
  ASSERT_TRUE(follow_up.has_value()) << follow_up.error();
  ASSERT_TRUE(follow_up->has_value());
  const auto run_id = (*follow_up)->run_id;
  // Of 150 steers, steer-000 to steer-099 become messages and 50 stay queued, so the lowest id
  // left is steer-100.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages WHERE role = 'user'"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_chat_steers WHERE status = 'queued'"), 50);
  EXPECT_EQ(text("SELECT MIN(id) FROM pending_chat_steers WHERE status = 'queued'"), "steer-100");
  EXPECT_EQ(text("SELECT root_message_id FROM execution_runs WHERE id = '" + run_id + "'"),
            text("SELECT injected_message_id FROM pending_chat_steers WHERE id = 'steer-000'"));

  exec("UPDATE conversations SET archived = 1");
  // Fifty steers are still queued and no run here was stopped by a full queue, so the refusal
  // comes from archiving. An archived conversation gives the same error from all three entry
  // points.
  for (auto result : {prepare_send_dispatch(db(), message("c", "x", "m")).error(),
                      prepare_message_run(db(), message("c", "x", "m")).error(),
                      spawn_follow_up_run(db(), "c", {}, endpoint()).error()}) {
    EXPECT_EQ(result, "Conversation 'c' was not found");
  }
}

// The read that spares a follow-up its write: due only for an open
// conversation with a steer queued and no run running or waiting.
TEST_F(RunDispatchTest, AFollowUpIsDueOnlyWithASteerQueuedAndNoRunActive) {
  struct Case {
    std::string conversation;
    std::string latest_run;  // "" for none
    int steers;
    bool due;
  };
  const std::vector<Case> cases = {
      {"none", "", 0, false},        {"queued", "", 1, true},          {"running", "running", 1, false},
      {"waiting", "waiting", 1, false}, {"completed", "completed", 2, true}, {"ended", "failed", 0, false},
  };
  // All cases share one database, so rows of earlier conversations are still there and must not
  // affect the answer for the current one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    create(c.conversation);
    if (!c.latest_run.empty()) add_run(c.conversation, "run-" + c.conversation, c.latest_run);
    if (c.steers > 0) queue_steers(c.conversation, c.steers);
    // Steer ids are per count; each case owns its ids.
    exec("UPDATE pending_chat_steers SET id = conversation_id || '-' || id WHERE id LIKE 'steer-%'");
    auto due = follow_up_run_due(db(), c.conversation);
    ASSERT_TRUE(due.has_value()) << due.error();
    EXPECT_EQ(*due, c.due);
  }
  // This conversation was due a moment ago, so the error comes from archiving alone. Its wording
  // matches that of an id that does not exist.
  exec("UPDATE conversations SET archived = 1 WHERE id = 'queued'");
  EXPECT_EQ(follow_up_run_due(db(), "queued").error(), "Conversation 'queued' was not found");
  EXPECT_EQ(follow_up_run_due(db(), "missing").error(), "Conversation 'missing' was not found");
}

}  // namespace
}  // namespace morvane::chat
