/*
 * Checks what a process receives from the chat thread it is started in, and the note that is left
 * in that thread. Reading the seed filters messages and artifacts and validates the older planner
 * memory columns. Appending the note adds an assistant message and, unless the thread is archived,
 * moves its update time.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/process_seed.hpp"
#include "chat_db_fixture.hpp"

namespace morvane::chat {
namespace {

class ProcessSeedTest : public testing::ChatDbTest {
 protected:
  // Takes the id by value into the lambda and returns the error unchanged, so tests can compare it
  // directly.
  std::expected<ProcessSeedContext, std::string> seed(const std::string& id) {
    return read([id](db::Transaction& tx) { return read_process_seed_context(tx, id); });
  }
};

// Of five messages only the question and the answer survive. Status and compact boundary messages
// go by their agent name, whereas m4 has the ordinary agent name and goes by its text, whose
// leading spaces are ignored.
TEST_F(ProcessSeedTest, KeepsConversationMessagesAndLiveSummariesOnly) {
  create("t");
  add_message("t", "m1", "2026-01-01T00:00:01Z", "user", std::nullopt, "question");
  add_message("t", "m2", "2026-01-01T00:00:02Z", "assistant", "orchestrator_status", "working");
  add_message("t", "m3", "2026-01-01T00:00:03Z", "assistant", "orchestrator_compact_boundary", "b");
  add_message("t", "m4", "2026-01-01T00:00:04Z", "assistant", "orchestrator", "   Context compacted: x");
  add_message("t", "m5", "2026-01-01T00:00:05Z", "assistant", "orchestrator", "answer");
  // Only a1 is kept: a2 is superseded, a4 is of another type, and a3 differs from a1 in both type
  // and status.
  exec("INSERT INTO execution_artifacts (id, conversation_id, artifact_type, path, status, created_at) VALUES "
       "('a1', 't', 'compaction_full_context_summary', 'p', 'created', '1'),"
       "('a2', 't', 'compaction_full_context_summary', 'p', 'superseded', '2'),"
       "('a3', 't', 'compaction_tool_summary', 'p', 'suspended', '3'),"
       "('a4', 't', 'report', 'p', 'created', '4')");
  auto context = seed("t");
  ASSERT_TRUE(context.has_value()) << context.error();
  ASSERT_EQ(context->messages.size(), 2u);
  EXPECT_EQ(context->messages[0].id, "m1");
  EXPECT_EQ(context->messages[1].id, "m5");
  ASSERT_EQ(context->artifacts.size(), 1u);
  EXPECT_EQ(context->artifacts[0].id, "a1");

  // An unknown thread gives an empty context, not an error.
  auto empty = seed("no-such-thread");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->messages.empty() && empty->artifacts.empty());
}

TEST_F(ProcessSeedTest, LegacyCutoffMustStillExistWithoutAJournalSession) {
  create("t");
  add_message("t", "m1", "2026-01-01T00:00:01Z");
  exec("UPDATE conversations SET planner_memory_cutoff_message_id = 'gone' WHERE id = 't'");
  EXPECT_EQ(seed("t").error(), kLegacyCutoffMissing);
  // Once the thread has an agent session, the dangling cutoff no longer matters and the same row
  // reads without error.
  exec("INSERT INTO agent_sessions (id, conversation_id) VALUES ('t', 't')");
  EXPECT_TRUE(seed("t").has_value());
  // The cutoff now names an existing message, so the failure has to come from the planner memory,
  // which does not parse.
  exec("DELETE FROM agent_sessions; UPDATE conversations SET planner_memory_json = 'not json', "
       "planner_memory_cutoff_message_id = 'm1'");
  EXPECT_FALSE(seed("t").has_value());
}

TEST_F(ProcessSeedTest, NoteNamesTheThreadAndLeavesArchivedThreadsDated) {
  create("t", "2026-01-01T00:00:00Z");
  // The title is trimmed before it goes into the sentence; the blank title of the next call falls
  // back to the thread id, giving "thread t".
  ASSERT_TRUE(append_process_started_note(db(), "t", "  Weekly report ", "2026-02-01T00:00:00Z").has_value());
  ASSERT_TRUE(append_process_started_note(db(), "t", "  ", "2026-02-02T00:00:00Z").has_value());
  EXPECT_EQ(text("SELECT group_concat(role || '/' || agent_name || '/' || content, ';') FROM "
                 "(SELECT * FROM execution_messages ORDER BY rowid)"),
            "assistant/orchestrator/Process started in thread Weekly report.;"
            "assistant/orchestrator/Process started in thread t.");
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2026-02-02T00:00:00Z");
  exec("UPDATE conversations SET archived = 1");
  // The note is still stored, making three messages, but the archived thread keeps the date of the
  // second note.
  ASSERT_TRUE(append_process_started_note(db(), "t", "x", "2026-03-03T00:00:00Z").has_value());
  EXPECT_EQ(text("SELECT updated_at FROM conversations"), "2026-02-02T00:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_messages"), 3);
}

}  // namespace
}  // namespace morvane::chat
