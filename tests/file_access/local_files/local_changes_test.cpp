/*
 * Checks the operations that change the disk: deleting, moving, renaming and creating folders and
 * files. They run inside a work folder granted at the Delete tier, and the tests compare the
 * returned JSON or the exact error and then look at the disk. For whole folders, the descendants
 * are collected and checked before anything changes, so a refusal must leave the tree as it was.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_access/detail/access_decision.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/local_files/create_local_folder.hpp"
#include "file_access/local_files/local_delete.hpp"
#include "file_access/local_files/local_move.hpp"
#include "file_access/detail/local_files/pinned_descendants.hpp"
#include "file_access/local_files/write_local_file.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_paths.hpp"

namespace morvane::file_access::testing::local_changes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ChangeTest : public FileAccessContextTest {
 protected:
  // The base SetUp runs before the work folder is made and granted, since both steps rely on what
  // it prepares.
  void SetUp() override {
    FileAccessContextTest::SetUp();
    work = make_folder("work");
    grant(work, "folder", FileAccessTier::Delete);
  }

  std::string work;
};

TEST_F(ChangeTest, DescendantsComeDepthFirstEachFolderBeforeItsContents) {
  make_file("work/t/a/1.txt");
  make_file("work/t/a/b/2.txt");
  make_file("work/t/3.txt");
  std::vector<LocalPathRequest> requests;
  ASSERT_TRUE(collect_pinned_descendants(at("work/t"), requests).has_value());
  // The five are a, a/1.txt, a/b, a/b/2.txt and 3.txt; the starting folder is not among them.
  ASSERT_EQ(requests.size(), 5u);
  // An absent path gives requests.size(), which is past every real position.
  auto index = [&](const std::string& path) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].path == path) return i;
    }
    return requests.size();
  };
  EXPECT_LT(index(at("work/t/a")), index(at("work/t/a/1.txt")));
  EXPECT_LT(index(at("work/t/a")), index(at("work/t/a/b")));
  EXPECT_LT(index(at("work/t/a/b")), index(at("work/t/a/b/2.txt")));
  // Depth first: a's subtree is contiguous.
  EXPECT_EQ(std::max({index(at("work/t/a/1.txt")), index(at("work/t/a/b")), index(at("work/t/a/b/2.txt"))}) -
                index(at("work/t/a")),
            3u);
  // Delete is asked for on each descendant, folders included, so a single one with a lower tier
  // can stop the whole operation.
  for (const auto& request : requests) EXPECT_EQ(request.tier, FileAccessTier::Delete);
  EXPECT_TRUE(requests[index(at("work/t/a/b"))].is_folder);
}

TEST_F(ChangeTest, RecursiveDeleteRemovesContentsFirstAndNeverEntersALink) {
  make_file("work/t/a/1.txt");
  make_file("work/t/2.txt");
  // Without the recursive flag a folder that has contents is refused and stays untouched.
  EXPECT_FALSE(delete_local_folder(context_, at("work/t"), false, {}).has_value());
  EXPECT_TRUE(fs::exists(at("work/t/2.txt")));
  auto deleted = delete_local_folder(context_, at("work/t"), true, {});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // Counts a, a/1.txt and 2.txt, but not the deleted folder itself.
  EXPECT_EQ((*deleted)["childCount"], 3);
  EXPECT_EQ((*deleted)["operation"], "deleted_folder");
  EXPECT_FALSE(fs::exists(at("work/t")));

  const std::string outside = make_file("outside/keep.txt");
  make_file("work/l/x.txt");
  fs::create_directory_symlink(at("outside"), at("work/l/link"));
  // The error names the link, and x.txt beside it survives, so the refusal comes before the first
  // removal.
  EXPECT_EQ(delete_local_folder(context_, at("work/l"), true, {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("work/l/link")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(at("work/l/x.txt")));
}

TEST_F(ChangeTest, RecursiveDeleteStopsAtAManagedDescendant) {
  make_file("work/m/managed.txt");
  // The policy allows no more than Write on this one file, while the work folder around it is
  // granted Delete. That single file must block deletion of its whole folder.
  active_policy("ent", at("work/m/managed.txt"), FileAccessTier::Write, "file");
  EXPECT_EQ(delete_local_folder(context_, at("work/m"), true, {}).error(), kRestrictedDescendant);
  EXPECT_TRUE(fs::exists(at("work/m/managed.txt")));
}

TEST_F(ChangeTest, DeleteFileReportsItsSize) {
  const std::string file = make_file("work/f.txt", "1234");
  auto deleted = delete_local_file(context_, file, {});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // The reported size is the four bytes the file had before it was removed.
  EXPECT_EQ(*deleted, (json{{"ok", true}, {"operation", "deleted_file"}, {"path", file}, {"size", 4}}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ChangeTest, MovesAndRenames) {
  make_file("work/A/x.txt", "x");
  // A folder cannot move below itself. The next call moves A to AB, which merely shares its first
  // letters and is a sibling, so the check has to compare whole path components and not plain
  // text.
  EXPECT_EQ(move_local_folder(context_, at("work/A"), at("work/A/B"), {}).error(), kMoveIntoItself);
  auto moved = move_local_folder(context_, at("work/A"), at("work/AB"), {});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, (json{{"ok", true}, {"operation", "moved_folder"}, {"path", at("work/AB")},
                          {"previousPath", at("work/A")}}));
  EXPECT_TRUE(fs::exists(at("work/AB/x.txt")));

  // Blanks around the new name are trimmed, so the file becomes y.txt in the same folder.
  auto renamed = rename_local_file(context_, at("work/AB/x.txt"), " y.txt ", {});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)["path"], at("work/AB/y.txt"));
  make_file("work/AB/z.txt");
  // Renaming onto an existing file is refused rather than overwriting it.
  EXPECT_EQ(rename_local_file(context_, at("work/AB/y.txt"), "z.txt", {}).error(),
            fmt::format(fmt::runtime(kDestinationExists), at("work/AB/z.txt")));

  // A new name must be one plain path component. Two different errors are involved, and which one
  // a bad name gets is pinned here: ".." is reported like a name with a slash, while "/abs" and a
  // blank name are reported as not single.
  const struct {
    const char* name;
    const char* error;
  } names[] = {{"sub/x.txt", kNewNameSeparators}, {"sub\\x.txt", kNewNameNotSingle}, {"  ", kNewNameNotSingle},
               {"..", kNewNameSeparators}, {"/abs", kNewNameNotSingle}};
  for (const auto& c : names) {
    EXPECT_EQ(rename_local_file(context_, at("work/AB/y.txt"), c.name, {}).error(), c.error) << c.name;
  }

  const std::string readable = make_folder("readonly");
  grant(readable, "folder", FileAccessTier::Read);
  // The source may be removed thanks to the Delete grant on work, but the target folder is
  // readable only, so the move fails on its destination.
  EXPECT_EQ(move_local_file(context_, at("work/AB/y.txt"), at("readonly/y.txt"), {}).error(),
            fmt::format(fmt::runtime(kDestinationNotWhitelisted), at("readonly/y.txt")));
}

TEST_F(ChangeTest, MovingAFolderHoldingALinkIsRefused) {
  make_file("work/L/a.txt");
  // The link stays within the folder that is moved, and even so it blocks the move.
  fs::create_symlink(at("work/L/a.txt"), at("work/L/alias"));
  EXPECT_EQ(move_local_folder(context_, at("work/L"), at("work/M"), {}).error(),
            fmt::format(fmt::runtime(kReparseOrHardlink), at("work/L/alias")));
  EXPECT_TRUE(fs::exists(at("work/L/a.txt")));
}

TEST_F(ChangeTest, CreateFolderWithAndWithoutParents) {
  // With the parent flag off, the missing "work/G/a" is an error and not even the first level is
  // created.
  EXPECT_EQ(create_local_folder(context_, at("work/G/a/b"), false, {}).error(), kParentFolderMissing);
  EXPECT_FALSE(fs::exists(at("work/G")));
  auto created = create_local_folder(context_, at("work/G/a/b"), true, {});
  ASSERT_TRUE(created.has_value()) << created.error();
  // Creation uses the same result shape as a move, with a null previousPath.
  EXPECT_EQ(*created, (json{{"ok", true}, {"operation", "created_folder"}, {"path", at("work/G/a/b")},
                            {"previousPath", nullptr}}));
  EXPECT_TRUE(fs::is_directory(at("work/G/a/b")));
  // The parent flag does not make an existing target acceptable; asking for a folder that is
  // already there is an error.
  EXPECT_EQ(create_local_folder(context_, at("work/G"), true, {}).error(),
            fmt::format(fmt::runtime(kDestinationExists), at("work/G")));
}

}  // namespace
}  // namespace morvane::file_access::testing::local_changes_test
