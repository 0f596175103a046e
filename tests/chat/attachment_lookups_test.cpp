/*
 * Checks how attachment rows are found in the database and turned into files that may be opened,
 * along with the thread calls used by process runs. Lookups run inside read transactions on a
 * fresh database, and path checks run on real files and links in the fixture's folder. The thread
 * calls are asynchronous jobs, so that test drives them to the end on its own runtime.
 */
#include "chat/attachment_lookups.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chat/chat_db_fixture.hpp"
#include "chat/conversation_service.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::chat {
namespace {

namespace fs = std::filesystem;

class AttachmentLookupsTest : public testing::ChatDbTest {
 protected:
  // Attachments of one conversation share a single message, 'm-' plus its id; OR IGNORE lets the
  // second call pass when that message exists. The arguments are pasted into the SQL, so they must
  // not contain a single quote.
  void add_attachment(const std::string& id, const std::string& conversation, const std::string& path,
                      const std::string& created_at) {
    exec("INSERT OR IGNORE INTO execution_messages (id, conversation_id, role, content, created_at) VALUES ('m-" +
         conversation + "', '" + conversation + "', 'user', 'x', 't')");
    exec("INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, display_name, media_kind, "
         "mime_type, relative_path, reference_url, created_at) VALUES ('" + id + "', '" + conversation + "', 'm-" +
         conversation + "', 'upload', 'd', 'pdf', 'application/pdf', '" + path + "', 'morvane-file://" +
         conversation + "/" + id + "', '" + created_at + "')");
  }
};

TEST_F(AttachmentLookupsTest, WorkspaceMetadataKeepsTheNewestPerPathUnderThePrefix) {
  create("c1");
  create("c2");
  add_attachment("a1", "c1", "workspace/c1/notes/a.md", "t1");
  add_attachment("a2", "c1", "workspace/c1/notes/a.md", "t2");
  add_attachment("a3", "c1", "workspace/c1/dir\\file.txt", "t3");
  add_attachment("a4", "c1", "uploads/a.md", "t4");
  add_attachment("a5", "c2", "workspace/c1/x.md", "t5");
  auto map = read([](db::Transaction& tx) { return list_workspace_attachment_metadata(tx, "c1"); });
  ASSERT_TRUE(map.has_value()) << map.error();
  // Five rows leave two entries: a1 and a2 share a path, a4 lies outside the prefix, and a5
  // belongs to c2 although its path names c1.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("notes/a.md").relative_path, "workspace/c1/notes/a.md");
  // The key loses the prefix and has its backslash turned into a slash; the row itself stores the
  // backslash.
  EXPECT_TRUE(map->contains("dir/file.txt"));

  auto other = read([](db::Transaction& tx) { return resolve_pdf_attachment_row(tx, "a1", "c2"); });
  ASSERT_TRUE(other.has_value());
  // Asking for a1 under the wrong conversation is not an error: the read succeeds and holds no
  // row.
  EXPECT_FALSE(other->has_value());
  auto any = read([](db::Transaction& tx) { return lookup_attachment_relative_path(tx, "a5"); });
  EXPECT_EQ(any.value_or(""), "workspace/c1/x.md");
  auto none = read([](db::Transaction& tx) { return lookup_attachment_relative_path(tx, "zz"); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Attachment 'zz' was not found");

  exec("UPDATE conversations SET archived = 1 WHERE id = 'c2'");
  // An archived conversation still counts as existing.
  EXPECT_TRUE(read([](db::Transaction& tx) { return ensure_conversation_exists(tx, "c2"); }).has_value());
  auto missing = read([](db::Transaction& tx) { return ensure_conversation_exists(tx, "c9"); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kSelectedConversationNotFound);
}

TEST_F(AttachmentLookupsTest, StoredPathsOpenOnlyRegularFilesWithoutLinks) {
  // The root is made canonical first, so a link in the path of the temporary folder itself cannot
  // disturb the checks.
  const fs::path root = fs::canonical(folder_) / "files";
  fs::create_directories(root / "c1");
  fs::create_directories(folder_ / "outside");
  std::ofstream(root / "c1" / "a.pdf") << "pdf";
  std::ofstream(folder_ / "outside" / "secret.txt") << "secret";
  fs::create_symlink(folder_ / "outside" / "secret.txt", root / "c1" / "link.pdf");
  fs::create_directory_symlink(folder_ / "outside", root / "c1" / "dir");
  // A hard link is a regular file with no symbolic link on its path, so only its link count of 2
  // tells it apart from a.pdf.
  fs::create_hard_link(folder_ / "outside" / "secret.txt", root / "c1" / "hard.pdf");

  auto good = resolve_attachment_file(root, "c1/a.pdf");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(*good, root / "c1" / "a.pdf");
  for (const char* refused : {"c1/link.pdf", "c1/dir/secret.txt", "c1/hard.pdf", "c1", "c1/missing.pdf"}) {
    EXPECT_FALSE(resolve_attachment_file(root, refused).has_value()) << refused;
  }
  // These are refused from their text, with one fixed error. The third would reach a file that
  // really exists, two levels up from c1.
  for (const char* invalid : {"", "/etc/hosts", "c1/../../outside/secret.txt", "c1\\a.pdf", "c:/a"}) {
    auto result = resolve_attachment_file(root, invalid);
    ASSERT_FALSE(result.has_value()) << invalid;
    EXPECT_EQ(result.error(), kInvalidAttachmentPath);
  }
}

TEST_F(AttachmentLookupsTest, WorkspaceThreadCallsOfProcessRuns) {
  async::Runtime runtime;
  // Two layers of result come back, the outer from running the job and the inner from the
  // operation, so both are checked before the id is taken.
  auto id = runtime.block_on(create_hidden_conversation(db(), std::string("  Process thread \t")));
  ASSERT_TRUE(id.has_value() && id->has_value());
  const std::string thread = **id;
  EXPECT_TRUE(thread.starts_with("conv-"));
  // The title has lost its outer blanks, and the 1 after it is the hidden flag.
  EXPECT_EQ(text("SELECT title || ' ' || hidden_from_threads FROM conversations WHERE id = '" + thread + "'"),
            "Process thread 1");
  auto blank = runtime.block_on(rename_conversation_job(db(), thread, " \t "));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->error(), kConversationTitleEmpty);
  auto missing = runtime.block_on(rename_conversation_job(db(), "conv-none", "x"));
  EXPECT_EQ(missing->error(), kThreadNotFound);
  add_run(thread, "r1", "running");
  auto busy = runtime.block_on(delete_conversation_job(db(), thread));
  EXPECT_EQ(busy->error(), kStopRunsBeforeDelete);
  exec("UPDATE execution_runs SET status = 'completed'");
  auto deleted = runtime.block_on(delete_conversation_job(db(), thread));
  EXPECT_TRUE(deleted->has_value());
  // The total is three, so the deletion refused earlier left no file jobs behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_jobs"), 3);
}

}  // namespace
}  // namespace morvane::chat
