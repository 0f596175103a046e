/*
 * Checks that a patch of several file operations is applied as a whole or not at all. Patch text
 * is parsed, its paths are resolved below a conversation folder, and the operations go to
 * apply_workspace_patch, which plans them, checks the files again and then commits. The tests
 * follow these stages: exact hunk matching, refusals while planning, changes made by someone else
 * between planning and commit, and a failure in the middle of the commit that has to be undone.
 * Successful results are also turned into JSON to check counts, paths and hashes.
 */
#include "workspace/workspace_patch_commit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "file_access/file_access_context_fixture.hpp"
#include "utils/sha256.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspacePatchCommitTest : public file_access::testing::FileAccessContextTest {
 protected:
  void SetUp() override {
    FileAccessContextTest::SetUp();
    dir_ = context_.files_root / "workspace" / "c-1";
    fs::create_directories(dir_);
  }

  // Makes the parent folders first, since opening an output stream does not create them. An
  // existing file is replaced.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  // A missing file reads as an empty string, so tests that care about the difference ask
  // fs::exists.
  std::string bytes_of(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Resolves each patch path below the conversation folder.
  std::expected<std::vector<PatchFileResult>, std::string> apply(const std::string& patch,
                                                                 const std::function<void()>& before_recheck = nullptr) {
    // Parse errors leave through the same channel as planning and commit errors, so a caller sees
    // one kind of failure.
    auto parsed = file_access::parse_workspace_patch(patch);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<ResolvedPatchOperation> resolved;
    for (const auto& operation : *parsed) {
      // Which paths are set follows the operation: an add has a destination, a delete or a plain
      // update has a source, and an update with a move has both.
      ResolvedPatchOperation item{.source = {}, .destination = {}, .operation = operation};
      if (const auto* add = std::get_if<file_access::AddFile>(&operation)) {
        // Normalising turns "./a.txt" and "a.txt" into the same path, on which the refusals of
        // double touches and of moves onto the source rely. It works on the text alone, so the
        // file need not exist yet.
        item.destination = (dir_ / add->path).lexically_normal();
      } else if (const auto* update = std::get_if<file_access::UpdateFile>(&operation)) {
        item.source = (dir_ / update->path).lexically_normal();
        if (update->move_to) item.destination = (dir_ / *update->move_to).lexically_normal();
      } else {
        item.source = (dir_ / file_access::patch_operation_path(operation)).lexically_normal();
      }
      resolved.push_back(std::move(item));
    }
    // The callback lets a test change files after planning and before the files are checked again.
    return apply_workspace_patch(context_, resolved, {}, before_recheck);
  }

  fs::path dir_;
};

TEST_F(WorkspacePatchCommitTest, UpdateKeepsCrlfAndReportsTheResult) {
  put("a.txt", "one\r\ntwo\r\nthree\r\n");
  ::chmod((dir_ / "a.txt").c_str(), 0640);
  // The patch text has bare line feeds, but "zwei" must be written with the CRLF ending that the
  // file uses. The new file has no earlier style and gets a plain line feed.
  auto applied = apply(
      "*** Begin Patch\n*** Update File: a.txt\n@@\n one\n-two\n+zwei\n*** Add File: sub/b.txt\n+b\n*** End Patch");
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(bytes_of("a.txt"), "one\r\nzwei\r\nthree\r\n");
  // The mode set before the patch must survive the update.
  EXPECT_EQ(fs::status(dir_ / "a.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(bytes_of("sub/b.txt"), "b\n");

  const nlohmann::json result = build_patch_result(*applied);
  // nlohmann::json keeps object keys sorted, so the output starts with "added" and then "deleted".
  // The compared prefix is exactly 20 characters long.
  EXPECT_EQ(result.dump().substr(0, 20), R"({"added":1,"deleted")");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"added", "deleted", "files", "moved", "ok", "operation", "updated"}));
  EXPECT_EQ(result["operation"], "applied_patch");
  EXPECT_EQ(result["updated"], 1);
  const nlohmann::json& first = result["files"][0];
  EXPECT_EQ(first["operation"], "updated_file");
  EXPECT_EQ(first["path"], (dir_ / "a.txt").string());
  // The size counts the CRLF pairs: 5 for "one", 5 for "two" and 7 for "three" make 17.
  EXPECT_EQ(first["bytesBefore"], 17);
  EXPECT_EQ(first["previousSha256"], sha256_hex("one\r\ntwo\r\nthree\r\n"));
  // The key is present with a null value, not left out. The same holds for "bytesBefore" of the
  // added file, which had no earlier content.
  EXPECT_EQ(first["previousPath"], nullptr);
  EXPECT_EQ(result["files"][1]["bytesBefore"], nullptr);
}

TEST_F(WorkspacePatchCommitTest, HunksMatchExactlyAndInOrder) {
  struct Case {
    std::string before;
    std::string hunks;
    // Holds the text of the file after the patch when ok is true, and the whole error message when
    // it is false.
    std::string after_or_error;
    bool ok;
  };
  // Messages quote the resolved full path, not the name written in the patch.
  const std::string p = (dir_ / "f.txt").string();
  // "x" occurs twice, so the first hunk is refused as ambiguous; the anchor "y" in the second
  // leaves just the last "x". Indentation counts, so the anchor "f()" does not match "    f()".
  // The search moves forward: once a hunk has changed "c", the next cannot find the earlier "a".
  // In the mixed file "B" gets CRLF although "b" ended in a line feed, and the last line stays
  // without an ending. The end-of-file mark fails because "b" still follows "a".
  const std::vector<Case> cases = {
      {"x\ny\nx\n", "@@\n-x\n+z\n", "Patch conflict in '" + p + "' hunk 1: context matched 2 times.", false},
      {"x\ny\nx\n", "@@ y\n-x\n+z\n", "x\ny\nz\n", true},
      {"a\r\nb\nc", "@@\n-b\n+B\n", "a\r\nB\r\nc", true},
      {"", "@@\n+x\n", "x\n", true},
      {"a\nb\n", "@@\n a\n b\n c\n", "Patch conflict in '" + p + "' hunk 1: context matched 0 times.", false},
      {"    f()\n", "@@ f()\n+g\n", "Patch conflict in '" + p + "' hunk 1: anchor matched 0 times.", false},
      {"a\nb\nc\n", "@@\n-c\n+C\n@@\n-a\n+A\n", "Patch conflict in '" + p + "' hunk 2: context matched 0 times.",
       false},
      {"a\nb\n", "@@\n-a\n+A\n*** End of File\n", "Patch conflict in '" + p + "' hunk 1: expected end of file.",
       false},
      {"a\xff\n", "@@\n-a\n", "Update File '" + p + "' is not valid UTF-8.", false},
  };
  for (const Case& c : cases) {
    // The file is written anew for each row, so no row depends on what an earlier one left.
    put("f.txt", c.before);
    auto applied = apply("*** Begin Patch\n*** Update File: f.txt\n" + c.hunks + "*** End Patch");
    EXPECT_EQ(applied.has_value(), c.ok) << c.hunks;
    if (!c.ok) {
      EXPECT_EQ(applied.error(), c.after_or_error) << c.hunks;
    }
    // A refused patch must leave the file with its earlier bytes, even when its first hunk did
    // match.
    EXPECT_EQ(bytes_of("f.txt"), c.ok ? c.after_or_error : c.before) << c.hunks;
  }
}

TEST_F(WorkspacePatchCommitTest, FailedThirdFileUndoesTheFirstTwo) {
  put("b.txt", "old\n");
  put("plain.txt", "not a folder\n");
  // Before the patch nothing is named "new", so planning finds no conflict. The clash arises when
  // the first add creates it as a folder.
  auto applied = apply(
      "*** Begin Patch\n*** Add File: new/deep/a.txt\n+a\n*** Update File: b.txt\n*** Move to: moved/b.txt\n@@\n-old\n+new\n"
      "*** Add File: new\n+c\n*** End Patch");
  ASSERT_FALSE(applied.has_value());
  // The folder made by the first add takes the third file's name only at commit.
  EXPECT_TRUE(applied.error().starts_with("Could not add file '" + (dir_ / "new").string() + "': "))
      << applied.error();
  // Undoing covers the move as well as the edit: b.txt is back under its old name with its old
  // text. The folders made for the new paths are gone too, not just the files in them.
  EXPECT_EQ(bytes_of("b.txt"), "old\n");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "moved"));
  EXPECT_EQ(bytes_of("plain.txt"), "not a folder\n");
}

TEST_F(WorkspacePatchCommitTest, PlanningRefusalsTouchNothing) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  // The last two rows write the same file in two ways, "a.txt" and "./a.txt", and must be caught
  // by comparing resolved paths.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*** Add File: a.txt\n+x\n", "Add File destination '" + (dir_ / "a.txt").string() + "' already exists."},
      {"*** Update File: a.txt\n*** Move to: b.txt\n", "Move destination '" + (dir_ / "b.txt").string() + "' already exists."},
      {"*** Update File: a.txt\n*** Move to: ./a.txt\n", "Move destination resolves to the source file."},
      {"*** Delete File: a.txt\n*** Update File: ./a.txt\n@@\n+x\n",
       "Resolved path '" + (dir_ / "a.txt").string() + "' is touched more than once."},
  };
  // The files are not rebuilt between rows. Each refusal has to leave both as they were, which the
  // checks at the end of the loop confirm for the next row.
  for (const auto& [body, message] : cases) {
    auto applied = apply("*** Begin Patch\n" + body + "*** End Patch");
    ASSERT_FALSE(applied.has_value()) << body;
    EXPECT_EQ(applied.error(), message);
    EXPECT_EQ(bytes_of("a.txt"), "a\n");
    EXPECT_EQ(bytes_of("b.txt"), "b\n");
  }
}

TEST_F(WorkspacePatchCommitTest, ChangesBetweenPlanningAndCommitRefuseTheWholePatch) {
  const std::string a = (dir_ / "a.txt").string();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error_prefix;
    std::string a_after;  // empty: a.txt is gone
  };
  // Each change runs once the patch is planned. In the second row "a\n" and "b\n" are both 2 bytes
  // long, so comparing sizes would not reveal the edit. The last row leaves a.txt alone and takes
  // the name of a file the patch wants to add.
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { std::ofstream(a, std::ios::binary) << "edited\n"; },
       "File '" + a + "' changed before commit.", "edited\n"},
      {"same size, other bytes", [&] { std::ofstream(a, std::ios::binary) << "b\n"; },
       "File '" + a + "' changed before commit.", "b\n"},
      {"deleted", [&] { fs::remove(a); }, "File '" + a + "' changed or disappeared before commit: ", ""},
      {"destination made", [&] { std::ofstream(dir_ / "new.txt") << "theirs\n"; },
       "Destination '" + (dir_ / "new.txt").string() + "' appeared before commit.", "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting point, since the previous row may have edited or deleted a.txt.
    // Removing new.txt when it does not exist is not an error.
    put("a.txt", "a\n");
    fs::remove(dir_ / "new.txt");
    auto applied = apply("*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+A\n*** Add File: sub/n.txt\n+n\n"
                         "*** Add File: new.txt\n+ours\n*** End Patch",
                         c.change);
    ASSERT_FALSE(applied.has_value());
    // Only the start is compared, because the message for a deleted file goes on after the colon.
    EXPECT_TRUE(applied.error().starts_with(c.error_prefix)) << applied.error();
    // Nothing of the patch was written: the other change stays as it was made.
    if (c.a_after.empty()) {
      EXPECT_FALSE(fs::exists(a));
    } else {
      EXPECT_EQ(bytes_of("a.txt"), c.a_after);
    }
    // The patch also adds sub/n.txt, which conflicts with nothing. That its folder is missing
    // shows that the refusal came before the commit created anything.
    EXPECT_FALSE(fs::exists(dir_ / "sub"));
  }
  // This reads what the last row left behind, so the row that creates new.txt has to stay last:
  // the loop removes the file at the start of each row.
  EXPECT_EQ(bytes_of("new.txt"), "theirs\n");
}

TEST_F(WorkspacePatchCommitTest, PureMoveKeepsBytesAndCounts) {
  // The length is given because the bytes include a zero, at which a plain C string would end.
  // They are not valid UTF-8, which would stop an update with hunks, but a move without hunks does
  // not need text.
  put("bin.dat", std::string("\xff\x00\x01", 3));
  auto applied = apply("*** Begin Patch\n*** Add File: n.txt\n+n\n*** Update File: bin.dat\n*** Move to: d/bin.dat\n*** End Patch");
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(bytes_of("d/bin.dat"), std::string("\xff\x00\x01", 3));
  EXPECT_FALSE(fs::exists(dir_ / "bin.dat"));
  const nlohmann::json result = build_patch_result(*applied);
  EXPECT_EQ(result["added"], 1);
  // An update that carries just a move counts as moved and not as updated. The files in the result
  // keep the order of the patch, so the move is at index 1.
  EXPECT_EQ(result["moved"], 1);
  EXPECT_EQ(result["updated"], 0);
  EXPECT_EQ(result["files"][1]["previousPath"], (dir_ / "bin.dat").string());
}

}  // namespace
}  // namespace morvane::workspace
