/*
 * Checks creating, deleting, moving and renaming workspace files and folders by logical path, and
 * that the skill folders of installed enterprise artifacts refuse changes. Each call takes the
 * service and the run ids, resolves the path, and returns a JSON-like result or an error message.
 * The tests compare both the reported result and the state on disk. Several steps build on files
 * left by earlier ones in the same test, so their order matters.
 */
#include "workspace/workspace_tree_operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "workspace/workspace_service_fixture.hpp"
#include "workspace/enterprise_skill_guard.hpp"
#include "workspace/workspace_file_content.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTreeTest : public testing::WorkspaceServiceTest {
 protected:
  void SetUp() override {
    WorkspaceServiceTest::SetUp();
    // This just computes the path. The folder comes into being when put() or a tested operation
    // creates something below it.
    thread_ = service_.files_root / "workspace" / "c-1";
  }

  void put(const std::string& name) {
    fs::create_directories((thread_ / name).parent_path());
    std::ofstream(thread_ / name) << "x";
  }

  fs::path thread_;
  // The thread id makes relative paths work: "docs" stands for "/threads/c-1/docs".
  const WorkspaceRunIds run_{"c-1", std::nullopt};
};

TEST_F(WorkspaceTreeTest, CreatesAndDeletesFoldersAndFiles) {
  // Neither "docs" nor "docs/old" exists yet, so one call has to make both levels. Creating a
  // folder that is already there is an error, as the next call shows.
  auto made = create_workspace_folder(service_, run_, "docs/old", true);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->at("logicalPath"), "/threads/c-1/docs/old");
  EXPECT_TRUE(fs::is_directory(thread_ / "docs/old"));
  EXPECT_EQ(create_workspace_folder(service_, run_, "docs", true).error(),
            "Workspace folder '/threads/c-1/docs' already exists.");

  put("docs/a.txt");
  put("docs/old/b.txt");
  // Without the last argument set, a folder with content is refused and stays whole. The same call
  // with true removes it.
  EXPECT_FALSE(delete_workspace_path(service_, run_, "docs", false).has_value());
  EXPECT_TRUE(fs::exists(thread_ / "docs/a.txt"));
  auto folder = delete_workspace_path(service_, run_, "docs", true);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->at("operation"), "deleted_folder");
  // Three entries lie below docs: a.txt, old and old/b.txt. The expected count of 2 is therefore
  // not the number of all of them.
  EXPECT_EQ(folder->at("childCount"), 2);
  EXPECT_FALSE(fs::exists(thread_ / "docs"));

  put("f.txt");
  auto file = delete_workspace_path(service_, run_, "f.txt", true);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->at("operation"), "deleted_file");
  // put() writes a single "x", hence the size of 1.
  EXPECT_EQ(file->at("size"), 1);
  EXPECT_EQ(delete_workspace_path(service_, run_, "f.txt", false).error(),
            "Workspace path '/threads/c-1/f.txt' was not found.");
}

TEST_F(WorkspaceTreeTest, MovesAndRenamesByLogicalPath) {
  put("docs/a.md");
  put("b.md");
  EXPECT_EQ(move_workspace_path(service_, run_, "docs", "docs/old").error(), "Cannot move a folder into itself.");
  // An existing destination is refused and not overwritten.
  EXPECT_EQ(move_workspace_path(service_, run_, "docs/a.md", "b.md").error(),
            "Destination '/threads/c-1/b.md' already exists.");

  // The local move reports a missing destination parent; the skill folder exists.
  fs::create_directories(service_.files_root / "skills/s-1");
  auto moved = move_workspace_path(service_, run_, "/threads/c-1/b.md", "/skills/s-1/b.md");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // The reported root is that of the destination, since the file left the thread for a skill
  // folder.
  EXPECT_EQ(moved->at("root"), "skills");
  EXPECT_EQ(moved->at("operation"), "moved_file");
  EXPECT_EQ(moved->at("previousLogicalPath"), "/threads/c-1/b.md");
  EXPECT_TRUE(fs::exists(service_.files_root / "skills/s-1/b.md"));

  // A new name must be a single segment: a slash would make the rename a move, and a name of
  // blanks has nothing left after trimming.
  for (const char* bad : {"..", "sub/b.md", "c:b", "  "}) {
    EXPECT_EQ(rename_workspace_path(service_, run_, "docs/a.md", bad).error(), kWorkspaceNewNameInvalid) << bad;
  }
  // Blanks around the new name are dropped, so " b.md " gives "b.md". The other b.md was in the
  // thread's top folder and has been moved away, so neither clashes with this one.
  auto renamed = rename_workspace_path(service_, run_, "/threads/c-1/docs/a.md", " b.md ");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(renamed->at("logicalPath"), "/threads/c-1/docs/b.md");
  EXPECT_EQ(renamed->at("operation"), "renamed_file");
  // Renaming the folder takes its content along: docs/b.md is found afterwards as papers/b.md.
  auto folder = rename_workspace_path(service_, run_, "docs", "papers");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->at("operation"), "renamed_folder");
  EXPECT_TRUE(fs::exists(thread_ / "papers/b.md"));
}

}  // namespace
}  // namespace morvane::workspace

namespace morvane::workspace {
namespace {

TEST_F(WorkspaceTreeTest, EnterpriseSkillFoldersAreReadOnly) {
  // The two rows differ in status: "s-ent" is installed and "s-pub" is published. The checks below
  // show that the installed one is read-only while the published one can still be written.
  for (const char* row : {"('a-1','e','skill','r','S','skill','s-ent','{}','installed','t')",
                          "('a-2','e','skill','r','P','skill','s-pub','{}','published','t')"}) {
    exec(std::string("INSERT INTO enterprise_artifacts (artifact_id,enterprise_id,kind,revision,name,local_kind,"
                     "local_id,manifest_json,status,updated_at) VALUES ") + row);
  }
  fs::create_directories(service_.files_root / "skills/s-ent");
  // Written straight to disk, past the tested functions, so that the read-only skill has a file to
  // read and to try to delete.
  std::ofstream(service_.files_root / "skills/s-ent/a.md") << "x";
  put("a.md");
  EXPECT_EQ(write_workspace_file(service_, run_, "/skills/s-ent/b.md", "x", std::nullopt, true, true).error(),
            kEnterpriseSkillReadOnly);
  // The source is an ordinary thread file, so the guard has to look at the destination of a move
  // too.
  EXPECT_EQ(move_workspace_path(service_, run_, "a.md", "/skills/s-ent/c.md").error(), kEnterpriseSkillReadOnly);
  EXPECT_EQ(delete_workspace_path(service_, run_, "/skills/s-ent/a.md", false).error(), kEnterpriseSkillReadOnly);
  EXPECT_TRUE(fs::exists(service_.files_root / "skills/s-ent/a.md"));
  // The guard stops changes and not reads.
  EXPECT_TRUE(read_workspace_text_file(service_, run_, "/skills/s-ent/a.md", {}).has_value());
  EXPECT_TRUE(write_workspace_file(service_, run_, "/skills/s-pub/b.md", "x", std::nullopt, true, true).has_value());
}

}  // namespace
}  // namespace morvane::workspace
