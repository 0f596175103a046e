/*
 * Checks how the text of a workspace path becomes a root kind, a canonical logical path, a storage
 * path and an absolute path, and which fixed message each kind of bad text gets. The resolver
 * tests run from tables of input and expected result and need no files, since they work on the
 * text alone. A third test covers the looser predicates that tell workspace paths from local ones.
 * The last test uses a real service over a temporary folder, because its answers depend on
 * folders, files and links that exist.
 */
#include "workspace/workspace_logical_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_access/file_access_context_fixture.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::workspace {
namespace {

// No test creates this folder. It serves as the prefix that the expected absolute paths are joined
// to.
const std::filesystem::path kRoot = "/data/files";

TEST(WorkspaceLogicalPathTest, ResolvesTheThreeRootsAndRelativePaths) {
  struct Case {
    std::string input;
    std::string root;
    std::string logical;
    std::string storage;
  };
  // Both ids are set, so "current" can be replaced for threads and for processes:
  // "/processes/current/d.csv" becomes "/processes/p-1/d.csv".
  const WorkspaceRunIds run{"c-1", "p-1"};
  // Backslashes count as slashes, repeated slashes collapse and blanks around a segment go, so
  // "//threads//c-1/ a.md" ends as "/threads/c-1/a.md". Thread files are stored under
  // "workspace/", not "threads/". Root names are case-sensitive: "Skills/s-1/a.md" is a relative
  // path inside the thread. Under skills, "current" has no id to stand for and stays a plain
  // folder name.
  const std::vector<Case> cases = {
      {"/threads/current/docs/a.md", "thread", "/threads/c-1/docs/a.md", "workspace/c-1/docs/a.md"},
      {"threads/c-2/x.txt", "thread", "/threads/c-2/x.txt", "workspace/c-2/x.txt"},
      {"notes.md", "thread", "/threads/c-1/notes.md", "workspace/c-1/notes.md"},
      {"docs\\a.md", "thread", "/threads/c-1/docs/a.md", "workspace/c-1/docs/a.md"},
      {"//threads//c-1/ a.md", "thread", "/threads/c-1/a.md", "workspace/c-1/a.md"},
      {"a / b", "thread", "/threads/c-1/a/b", "workspace/c-1/a/b"},
      {"Skills/s-1/a.md", "thread", "/threads/c-1/Skills/s-1/a.md", "workspace/c-1/Skills/s-1/a.md"},
      {"/skills/current/a.md", "skills", "/skills/current/a.md", "skills/current/a.md"},
      {"/processes/current/d.csv", "process", "/processes/p-1/d.csv", "processes/p-1/d.csv"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_workspace_logical_path(kRoot, run, c.input);
    // ASSERT ends the test at the first refused row, because the checks below read through
    // resolved, which must hold a value.
    ASSERT_TRUE(resolved.has_value()) << c.input << ": " << resolved.error();
    EXPECT_EQ(resolved->root_kind, c.root) << c.input;
    EXPECT_EQ(resolved->logical_path, c.logical) << c.input;
    EXPECT_EQ(resolved->storage_path, c.storage) << c.input;
    EXPECT_EQ(resolved->absolute_path, kRoot / c.storage) << c.input;
  }
  auto docs = resolve_workspace_logical_path(kRoot, run, "/threads/current/docs/a.md");
  EXPECT_EQ(docs->owner_id, "c-1");
  EXPECT_EQ(docs->file_name, "a.md");
}

TEST(WorkspaceLogicalPathTest, RefusesWithItsMessage) {
  // This run has a thread but no process, so "/processes/current/a" fails for want of a process.
  // The empty run below fails for want of a thread.
  const WorkspaceRunIds run{"c-1", std::nullopt};
  const WorkspaceRunIds none{};
  // Two dots are refused even inside a name, as in "a..b/c". A root with an id but no file part
  // gets the shape message of that root, and a trailing slash does not count as a file part.
  const std::vector<std::tuple<WorkspaceRunIds, std::string, std::string>> cases = {
      {run, "a/./b", kInvalidWorkspacePath},       {run, "a/../b", kInvalidWorkspacePath},
      {run, "a..b/c", kInvalidWorkspacePath},      {run, "~/a", kInvalidWorkspacePath},
      {run, "a$b", kInvalidWorkspacePath},         {run, "C:a", kInvalidWorkspacePath},
      {run, "  ", kInvalidWorkspacePath},          {run, "a\nb", kInvalidWorkspacePath},
      {run, "/threads/c-1/a:b", kInvalidWorkspacePath},
      {run, "/skills/s-1", kSkillPathShape},       {run, "/skills/s-1/", kSkillPathShape},
      {run, "/threads/c-1", kThreadPathShape},     {run, "/processes/p", kProcessPathShape},
      {none, "a.md", kRelativeNeedsThread},        {none, "/threads/current/a", kNoCurrentThread},
      {run, "/processes/current/a", kNoCurrentProcess},
  };
  for (const auto& [ids, input, message] : cases) {
    auto resolved = resolve_workspace_logical_path(kRoot, ids, input);
    ASSERT_FALSE(resolved.has_value()) << input;
    EXPECT_EQ(resolved.error(), message) << input;
  }
}

TEST(WorkspaceLogicalPathTest, TellsWorkspacePathsFromLocalPaths) {
  EXPECT_TRUE(is_workspace_logical_path("notes.md"));
  // Recognising a path is looser than resolving it: this text counts as a workspace path although
  // the resolver refuses "/threads/c-1/a:b". An absolute path must start with a known root, so
  // "threads" further down, as in "/home/u/threads/a", is not enough.
  EXPECT_TRUE(is_workspace_logical_path(" /threads/c-1/a:b "));
  EXPECT_TRUE(is_workspace_logical_path("\\skills\\s\\a"));
  EXPECT_FALSE(is_workspace_logical_path("/etc/hosts"));
  EXPECT_FALSE(is_workspace_logical_path("/home/u/threads/a"));
  EXPECT_FALSE(is_workspace_logical_path("  "));

  const std::optional<std::string> c1 = "c-1";
  EXPECT_FALSE(path_in_current_thread_workspace("/threads/c-1", c1));
  EXPECT_FALSE(path_in_current_thread_workspace("/threads/c-1/", c1));
  // "current" needs no id to be recognised as the running thread, while a bare relative path such
  // as "a.md" does. Without its leading slash "threads/current/a" is refused here.
  EXPECT_TRUE(path_in_current_thread_workspace("/threads/current/a", std::nullopt));
  EXPECT_TRUE(path_in_current_thread_workspace("/threads/c-1/a", c1));
  EXPECT_FALSE(path_in_current_thread_workspace("/threads/c-2/a", c1));
  EXPECT_FALSE(path_in_current_thread_workspace("/skills/s/a", c1));
  EXPECT_FALSE(path_in_current_thread_workspace("threads/current/a", c1));
  EXPECT_TRUE(path_in_current_thread_workspace("a.md", c1));
  EXPECT_FALSE(path_in_current_thread_workspace("a.md", std::nullopt));
}

class ThreadWorkspaceFileTest : public file_access::testing::FileAccessContextTest {};

TEST_F(ThreadWorkspaceFileTest, FindsOnlyRegularFilesInsideTheConversation) {
  auto service = new_message_attachment_service(folder_ / "data", context_);
  ASSERT_TRUE(service.has_value()) << service.error();
  // This has to run before the folder is created below, or the missing-workspace answer could not
  // be seen. The id "c/1" has no folder either, yet gets the segment error, so the id is checked
  // first.
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c-1", "a.md").error(), kWorkspaceMissing);
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c/1", "a.md").error(), kInvalidPathSegment);

  const auto folder = service->files_root / "workspace" / "c-1";
  std::filesystem::create_directories(folder / "docs");
  std::ofstream(folder / "docs" / "a.md") << "x";
  const std::string outside = make_file("secret.txt");
  // The link itself lies in the conversation folder, so its name alone looks fine. The refusal has
  // to come from following it to its target.
  std::filesystem::create_symlink(outside, folder / "link.txt");

  // A leading slash is dropped here and the rest is taken below the conversation folder.
  auto found = resolve_thread_workspace_file(*service, "c-1", "/docs/a.md");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, folder / "docs" / "a.md");
  // A folder gets the same error as a link that leads out, while a name with nothing behind it is
  // reported as not found.
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c-1", "docs").error(), kWorkspaceEscape);
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c-1", "link.txt").error(), kWorkspaceEscape);
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c-1", "none.md").error(), kWorkspaceFileNotFound);
  EXPECT_EQ(resolve_thread_workspace_file(*service, "c-1", "../x").error(), kInvalidWorkspacePath);
}

}  // namespace
}  // namespace morvane::workspace
