/*
 * Checks how tags are taken from message text and how conversations are listed, renamed, deleted
 * and given a stored runtime state. The fixture tests set up rows with create, add_message,
 * add_run or raw SQL, run an operation inside the transaction that read or write hands to the
 * lambda, and then look at the tables again. Refusals come back as std::expected errors, so both
 * the error text and the rows left behind matter. Folder removal is visible here only as rows in
 * file_jobs.
 */
#include "chat/conversation_lifecycle.hpp"

#include <gtest/gtest.h>

#include "chat/chat_db_fixture.hpp"
#include "chat/conversation_summary.hpp"
#include "chat/runtime_state_storage.hpp"

namespace morvane::chat {
namespace {

TEST(SummaryTagsTest, WordsLongerThanThreeBytesLowerCased) {
  using Tags = std::vector<std::string>;
  // The result stops at four tags, kept in text order: "then" and "email" are also longer than
  // three bytes but come too late, while "the" is dropped for its length.
  EXPECT_EQ(summary_tags("Please summarize the quarterly report, then email Bob"),
            (Tags{"please", "summarize", "quarterly", "report"}));
  // A hyphen separates words, so "build-server" gives two tags.
  EXPECT_EQ(summary_tags("Fix the build-server errors on Windows"), (Tags{"build", "server", "errors", "windows"}));
  EXPECT_EQ(summary_tags("a bb ccc"), Tags{});
  // The limit counts bytes, not letters: "ÄÖ" is two letters but four bytes in UTF-8 and passes,
  // while the three bytes of "abc" do not. Lower-casing has to reach beyond ASCII for this to
  // hold.
  EXPECT_EQ(summary_tags("ÄÖ abc"), Tags{"äö"});
  // Text that begins with the given prefix yields no tags at all, and leading spaces do not hide
  // the prefix. Without the second argument the same text is split like any other.
  EXPECT_EQ(summary_tags("  Context compacted here", std::string_view("Context compacted")), Tags{});
  EXPECT_EQ(summary_tags("  Context compacted here"), (Tags{"context", "compacted", "here"}));
}

class ConversationLifecycleTest : public testing::ChatDbTest {};

TEST_F(ConversationLifecycleTest, ListShowsStatusPreviewAndTagsPinnedFirst) {
  // The expected order is c3, c2, c1: c3 is the oldest but gets pinned below, and the other two
  // follow newest first.
  create("c1", "2026-01-01T00:00:01Z");
  create("c2", "2026-01-01T00:00:02Z", true);
  create("c3", "2026-01-01T00:00:00Z");
  exec("UPDATE conversations SET pinned = 1 WHERE id = 'c3'");
  // As text, 'z' compares greater than the real timestamps, so this row would come ahead of c2 if
  // archived conversations were not filtered out.
  exec("INSERT INTO conversations (id, title, created_at, updated_at, archived) VALUES ('gone', 't', 'x', 'z', 1)");
  add_message("c1", "m1", "2026-01-01T00:00:00Z", "user", std::nullopt, "Please summarize the quarterly report");
  add_message("c1", "m2", "2026-01-01T00:00:01Z", "assistant", "orchestrator",
              std::string(120, 'x') + "\n\n  tail");
  // Both runs start at the same moment, so the start time alone cannot decide which status the
  // summary shows; r2 has to win.
  add_run("c1", "r1", "failed", "2026-01-01T00:00:00Z");
  add_run("c1", "r2", "waiting", "2026-01-01T00:00:00Z");

  auto list = read([](db::Transaction& tx) { return list_conversation_summaries(tx); });
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "c3");
  EXPECT_TRUE((*list)[0].pinned);
  EXPECT_EQ((*list)[1].id, "c2");
  EXPECT_TRUE((*list)[1].hidden_from_threads);
  // With no runs a conversation counts as completed, and with no messages its preview is an empty
  // string rather than an error.
  EXPECT_EQ((*list)[1].status, "completed");
  EXPECT_EQ((*list)[1].preview, "");
  const ConversationSummary& c1 = (*list)[2];
  EXPECT_EQ(c1.status, "waiting");
  // The 120 x's are cut to 89 and three dots are added, 92 characters in all, so the tail after
  // the line breaks is never reached.
  EXPECT_EQ(c1.preview, std::string(89, 'x') + "...");
  // Tags come from the user's message m1 even though the preview comes from the later assistant
  // message m2.
  EXPECT_EQ(c1.tags, (std::vector<std::string>{"please", "summarize", "quarterly", "report"}));
}

// An archived row is still in the table, but both operations must answer for it exactly as for an
// id that was never there.
TEST_F(ConversationLifecycleTest, RenameAndDeleteOfMissingOrArchivedFailAsNotFound) {
  exec("INSERT INTO conversations (id, title, created_at, updated_at, archived) VALUES ('old', 't', 'x', 'x', 1)");
  for (const char* id : {"old", "none"}) {
    auto renamed = write([id](db::Transaction& tx) { return rename_conversation_row(tx, id, "New", "now"); });
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), std::string("Conversation '") + id + "' was not found");
    auto deleted = write([id](db::Transaction& tx) { return delete_conversation(tx, id, 10); });
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), std::string("Conversation '") + id + "' was not found");
  }
  // A refused delete must not leave a folder job behind, or the files of a conversation that still
  // has its row would be removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_jobs"), 0);
}

TEST_F(ConversationLifecycleTest, DeleteRemovesEveryRowAndQueuesThreeFolderJobs) {
  create("c1");
  add_message("c1", "m1", "2026-01-01T00:00:00Z");
  add_run("c1", "r1", "waiting");
  // The step and the approval hang on the run, not directly on the conversation, so the delete has
  // to reach them through r1.
  exec("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at) "
       "VALUES ('s1', 'r1', 'orchestrator', 'approval', 'waiting', 'x')");
  exec("INSERT INTO execution_pending_approvals (id, run_id, batch_id, call_id, capability_kind, capability_id, "
       "capability_name, effect, summary, warnings_json, approval_payload_json, created_at, updated_at) VALUES "
       "('p1', 'r1', 'b', 'c', 'tool', 'id', 'name', 'write', 's', '[]', '{}', 'x', 'x')");
  exec("INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('st1', 'c1', 'x', 'x')");
  exec("INSERT INTO compaction_artifacts (id, conversation_id, content_json) VALUES ('ca1', 'c1', '{}')");
  // The process and its version are set up first because the process run below refers to them.
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 't', '{}', 'x', 'x')");
  exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES "
       "('p', '1', 't', '{}', 'x')");
  exec("INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, status, started_at, "
       "updated_at) VALUES ('pr1', 'c1', 'p', '1', 'completed', 'x', 'x')");

  auto deleted = write([](db::Transaction& tx) { return delete_conversation(tx, "c1", 77); });
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  for (const char* table : {"conversations", "execution_messages", "execution_runs", "execution_steps",
                            "execution_pending_approvals", "pending_chat_steers", "compaction_artifacts"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The process run outlives its thread: the row stays and only its link to the conversation is
  // cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM process_runs WHERE id = 'pr1' AND workspace_thread_id IS NULL"), 1);
  // Each job carries the 77 passed to delete_conversation as its available_at. The inner query
  // sorts by rowid so that the joined text shows the jobs in the order they were queued.
  EXPECT_EQ(text("SELECT group_concat(relative_path || ':' || state || ':' || available_at, ',') FROM "
                 "(SELECT * FROM file_jobs ORDER BY rowid)"),
            "c1:pending:77,threads/c1:pending:77,workspace/c1:pending:77");

  // The row is already gone, so a repeated delete is an error and not a silent success.
  auto again = write([](db::Transaction& tx) { return delete_conversation(tx, "c1", 78); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Conversation 'c1' was not found");
}

TEST_F(ConversationLifecycleTest, RunningRunsRefuseTheDeleteButWaitingOnesDoNot) {
  create("c1");
  add_run("c1", "r1", "running");
  auto refused = write([](db::Transaction& tx) { return delete_conversation(tx, "c1", 1); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kStopRunsBeforeDelete);
  // The refusal leaves the conversation in place; only the run's status changes before the next
  // attempt, which then succeeds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  exec("UPDATE execution_runs SET status = 'waiting'");
  auto deleted = write([](db::Transaction& tx) { return delete_conversation(tx, "c1", 1); });
  EXPECT_TRUE(deleted.has_value());
}

// The blocking forms are more lenient than their counterparts: a missing row is a success for
// them, while rename_thread reports kThreadNotFound.
TEST_F(ConversationLifecycleTest, BlockingThreadFormsQueueFolderRemovalAndIgnoreMissingRows) {
  auto made = write([](db::Transaction& tx) { return create_hidden_thread(tx, "conv-t", "Process thread", "t0"); });
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE hidden_from_threads = 1 AND pinned = 0 AND archived = 0"), 1);
  auto renamed = write([](db::Transaction& tx) { return rename_thread_blocking(tx, "missing", "x", "t1"); });
  EXPECT_TRUE(renamed.has_value());
  auto awaited_rename = write([](db::Transaction& tx) { return rename_thread(tx, "missing", "x", "t1"); });
  ASSERT_FALSE(awaited_rename.has_value());
  EXPECT_EQ(awaited_rename.error(), kThreadNotFound);
  // A running run makes delete_conversation refuse, but delete_thread_blocking goes ahead and
  // removes the conversation all the same.
  add_run("conv-t", "r1", "running");
  auto removed = write([](db::Transaction& tx) { return delete_thread_blocking(tx, "conv-t", 5); });
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_jobs WHERE operation = 'delete_tree'"), 3);
  auto missing = write([](db::Transaction& tx) { return delete_thread_blocking(tx, "conv-t", 5); });
  EXPECT_TRUE(missing.has_value());
  // Still three: deleting a thread that is no longer there succeeds without queueing its folders
  // again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_jobs"), 3);
}

TEST_F(ConversationLifecycleTest, UnreadableRuntimeStateIsRefusedAndKept) {
  create("c1");
  // A conversation whose state was never stored loads as a value, so callers need no special case
  // for a new one.
  auto empty = read([](db::Transaction& tx) { return load_runtime_state(tx, "c1"); });
  ASSERT_TRUE(empty.has_value());
  records::ConversationRuntimeState state;
  state.latest_plan_markdown = "plan";
  auto stored = write([&](db::Transaction& tx) { return store_runtime_state(tx, "c1", state); });
  ASSERT_TRUE(stored.has_value());
  auto loaded = read([](db::Transaction& tx) { return load_runtime_state(tx, "c1"); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->latest_plan_markdown, "plan");

  // Three ways to be unreadable: no JSON at all, a number where the plan's text belongs, and a
  // valid object followed by a second one.
  for (const char* bad : {"not json", "{\"latestPlanMarkdown\": 3}", "{} {}"}) {
    exec(std::string("UPDATE conversations SET runtime_state_json = '") + bad + "'");
    auto refused = read([](db::Transaction& tx) { return load_runtime_state(tx, "c1"); });
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), records::invalid_runtime_state_error);
    // The column keeps the bad text as it was; loading must not replace it with an empty state,
    // which would lose what was stored.
    EXPECT_EQ(text("SELECT runtime_state_json FROM conversations"), bad);
  }
}

}  // namespace
}  // namespace morvane::chat
