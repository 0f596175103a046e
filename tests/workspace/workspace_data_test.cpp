/*
 * Tests the purging of workspace data by scope, each purge being one database transaction that
 * returns the number of rows it counts as deleted. Files are not touched directly: a purge queues
 * file jobs in the same transaction, so rows and jobs are committed or dropped together. The
 * fixture seeds one conversation with dependent rows, and the tests compare the returned number,
 * the table counts and the queued jobs. The export of a conversation's history is checked against
 * what a purge leaves behind.
 */
#include "workspace/workspace_data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_access_db_fixture.hpp"
#include "workspace/history_export.hpp"

namespace morvane::workspace {
namespace {

using records::DataPurgeScope;

class WorkspaceDataTest : public file_access::testing::FileAccessDbTest {
 protected:
  // Attachments a1 and a2 belong to message m1 and a3 to m2, so the expected counts differ by
  // table: three attachments, two messages, one steer and one session. The path of a2 holds a
  // double dot, which the file job queue refuses.
  void SetUp() override {
    FileAccessDbTest::SetUp();
    exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'T', 'x', 'x');"
         "INSERT INTO execution_messages (id, conversation_id, role, content, created_at) VALUES "
         "('m1', 'c1', 'user', 'x', 'x'), ('m2', 'c1', 'user', 'y', 'x');"
         "INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, media_kind, mime_type, "
         "relative_path, reference_url, created_at) VALUES "
         "('a1', 'c1', 'm1', 'user_upload', 'text', 'text/plain', 'workspace/c1/a1-x.txt', 'r1', 'x'),"
         "('a2', 'c1', 'm1', 'user_upload', 'text', 'text/plain', 'workspace/c1/a2-a..b.txt', 'r2', 'x'),"
         "('a3', 'c1', 'm2', 'user_upload', 'text', 'text/plain', 'workspace/c1/a3-y.txt', 'r3', 'x');"
         "INSERT INTO agent_sessions (id, conversation_id) VALUES ('s1', 'c1');"
         "INSERT INTO agent_payloads (session_id, digest, mime_type, bytes) VALUES ('s1', 'd', 'text/plain', X'01');"
         "INSERT INTO pending_chat_steers (id, conversation_id, content, created_at) VALUES ('p1', 'c1', 'x', 'x');");
  }

  std::string text(const std::string& sql) {
    auto value = db::db_read(db(), "test.read", "test", [sql](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto t = tx.query_text(sql);
      if (!t) return std::unexpected(t.error().message);
      return *t;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }

  // The fixed 77 is the time handed to the purge, and it turns up again as the available_at of the
  // jobs it queues.
  std::expected<std::uint64_t, std::string> purge(DataPurgeScope scope) {
    return write([scope](db::Transaction& tx) { return purge_workspace_job(tx, scope, 77); });
  }

  // A scope that is missing from the statistics gives -1, which can't be mistaken for an empty
  // table.
  std::int64_t count(DataPurgeScope scope) {
    auto stats = db::db_read(db(), kOpWorkspaceStats, kWorkspaceCorrelation,
                             [](db::Transaction& tx) { return workspace_table_counts(tx); });
    EXPECT_TRUE(stats.has_value()) << stats.error();
    for (const auto& entry : stats->counts) {
      if (entry.scope == scope) return entry.row_count;
    }
    return -1;
  }
};

TEST_F(WorkspaceDataTest, AttachmentPurgeEmptiesTheHistoryAndSkipsPathsNoJobMayName) {
  auto deleted = purge(DataPurgeScope::MessageAttachments);
  ASSERT_TRUE(deleted) << deleted.error();
  // All three rows are counted although only two files get a job. One unusable path must neither
  // stop the purge nor leave its row behind.
  EXPECT_EQ(*deleted, 3u);
  EXPECT_EQ(count(DataPurgeScope::MessageAttachments), 0);
  EXPECT_EQ(count(DataPurgeScope::OrchestratorMessages), 2) << "messages stay";
  // The inner query fixes the order of the rows before group_concat joins them.
  EXPECT_EQ(text("SELECT group_concat(relative_path || '@' || available_at, ',') FROM "
                 "(SELECT relative_path, available_at FROM file_jobs WHERE operation = 'delete_file' ORDER BY rowid)"),
            "workspace/c1/a1-x.txt@77,workspace/c1/a3-y.txt@77")
      << "the row whose path no job may name is deleted, its file skipped";
  // Purging attachments also marks the agent session as invalidated and empties its payloads.
  // Neither change is part of the returned 3.
  EXPECT_EQ(text("SELECT invalidated FROM agent_sessions WHERE id = 's1'"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM agent_payloads"), "0");

  // The session row survives the history purge and still exports.
  auto exported = db::db_read(db(), kOpWorkspaceExport, "c1",
                              [](db::Transaction& tx) { return export_conversation_history_job(tx, "c1"); });
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_NE(exported->find(R"("agent_payloads":[],)"), std::string::npos) << *exported;
  EXPECT_NE(exported->find(R"("invalidated":1)"), std::string::npos) << *exported;
}

TEST_F(WorkspaceDataTest, ScopesCountOnlyTheirOwnDeletes) {
  // Deleting messages takes their attachments along without counting them.
  auto messages = purge(DataPurgeScope::OrchestratorMessages);
  ASSERT_TRUE(messages) << messages.error();
  // Two messages are counted, though three attachments vanish with them.
  EXPECT_EQ(*messages, 2u);
  EXPECT_EQ(count(DataPurgeScope::MessageAttachments), 0);

  auto steers = purge(DataPurgeScope::PendingChatSteers);
  ASSERT_TRUE(steers) << steers.error();
  EXPECT_EQ(*steers, 1u);
  EXPECT_EQ(purge(DataPurgeScope::PendingChatSteers).value(), 0u) << "a second purge deletes nothing";

  auto everything = purge(DataPurgeScope::AllRuntimeData);
  ASSERT_TRUE(everything) << everything.error();
  // Messages, attachments and steers are already gone after the purges above, so this broadest
  // scope finds just these two rows left to count.
  EXPECT_EQ(*everything, 2u) << "the session row and the conversation";
  // One conversation accounts for the three trees: its folder under the root, the one in threads
  // and the one in workspace.
  EXPECT_EQ(text("SELECT COUNT(*) FROM file_jobs WHERE operation = 'delete_tree'"), "3");
}

TEST_F(WorkspaceDataTest, RunningRunsHoldEveryScopeBack) {
  exec("INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES "
       "('r1', 'c1', 'm1', 'running', 'x')");
  // The check does not depend on the scope's own rows: no trigger events were seeded, and their
  // purge is refused all the same.
  for (auto scope : {DataPurgeScope::TriggerEvents, DataPurgeScope::MessageAttachments, DataPurgeScope::AllRuntimeData}) {
    auto refused = purge(scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kStopRunsBeforePurge);
  }
  // The refusal comes without side effects: no job is queued, the three attachments stay, and the
  // session is not invalidated.
  EXPECT_EQ(text("SELECT COUNT(*) FROM file_jobs"), "0");
  EXPECT_EQ(count(DataPurgeScope::MessageAttachments), 3);
  EXPECT_EQ(text("SELECT invalidated FROM agent_sessions"), "0");
  exec("UPDATE execution_runs SET status = 'waiting'");
  EXPECT_TRUE(purge(DataPurgeScope::TriggerEvents)) << "a waiting run does not hold the purge back";
}

}  // namespace
}  // namespace morvane::workspace
