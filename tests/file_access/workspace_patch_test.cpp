/*
 * Checks the workspace patch format in two directions: texts that must be refused, each with its
 * exact message, and one long text that must parse into the expected operations in order. The
 * parsed operations then go to patch_touched_paths, which lists each path with its tier and
 * whether it has to exist already. No file is opened; everything works on text.
 */
#include "file_access/workspace_patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::file_access {
namespace {

// One malformed patch with the full message it must produce; name only labels the row when it
// fails.
struct RefusedPatch {
  const char* name;
  std::string text;
  std::string message;
};

TEST(WorkspacePatchTest, EachRefusalHasItsMessage) {
  // The end marker may be followed by one line break at most, so an extra empty line is refused.
  // Duplicate paths are found regardless of case and of slash or backslash, and the message quotes
  // the second spelling. An end marker that is not the last line counts as an unexpected line. For
  // a bad hunk prefix the whole two-byte character is quoted, not its first byte, which keeps the
  // message valid UTF-8.
  const std::vector<RefusedPatch> cases = {
      {"empty", "", "Patch must start with '*** Begin Patch'."},
      {"blank before begin", " *** Begin Patch\n*** End Patch\n", "Patch must start with '*** Begin Patch'."},
      {"no end", "*** Begin Patch\n*** Add File: a\n+x\n", "Patch must end with '*** End Patch'."},
      {"blank after end", "*** Begin Patch\n*** Delete File: a\n*** End Patch\n\n",
       "Patch must end with '*** End Patch'."},
      {"empty path", "*** Begin Patch\n*** Delete File:  \t\n*** End Patch", "Patch file paths cannot be empty."},
      {"empty move path", "*** Begin Patch\n*** Update File: a\n*** Move to:  \n*** End Patch",
       "Patch file paths cannot be empty."},
      {"move differs in case", "*** Begin Patch\n*** Update File: Dir/A.txt\n*** Move to: dir/a.txt\n*** End Patch",
       "Patch path 'dir/a.txt' is referenced more than once."},
      {"slash against backslash", "*** Begin Patch\n*** Delete File: d/a\n*** Delete File: d\\a\n*** End Patch",
       "Patch path 'd\\a' is referenced more than once."},
      {"blank between sections", "*** Begin Patch\n*** Delete File: a\n\n*** Delete File: b\n*** End Patch",
       "Delete File 'a' must not have a body."},
      {"blank at header position", "*** Begin Patch\n*** Add File: a\n+x\n*** End Patch\n\n*** End Patch",
       "Unexpected patch line '*** End Patch'."},
      {"header without blank", "*** Begin Patch\n*** Add File:a\n*** End Patch", "Unexpected patch line '*** Add File:a'."},
      {"add without plus", "*** Begin Patch\n*** Add File: a\n+x\n\n*** End Patch",
       "Add File 'a' contains a line without a '+' prefix."},
      {"delete with body", "*** Begin Patch\n*** Delete File: a\n-x\n*** End Patch", "Delete File 'a' must not have a body."},
      {"missing hunk header", "*** Begin Patch\n*** Update File: a\n x\n*** End Patch",
       "Update File 'a' expected a hunk beginning with '@@'."},
      {"one-character line as hunk header", "*** Begin Patch\n*** Update File: a\n@\n*** End Patch",
       "Update File 'a' expected a hunk beginning with '@@'."},
      {"end of file without hunk", "*** Begin Patch\n*** Update File: a\n*** End of File\n*** End Patch",
       "'*** End of File' must follow an update hunk."},
      {"empty hunk line", "*** Begin Patch\n*** Update File: a\n@@\n x\n\n*** End Patch",
       "Update File 'a' contains an unprefixed empty line."},
      {"bad prefix", "*** Begin Patch\n*** Update File: a\n@@\n x\n\xC3\xA9x\n*** End Patch",
       "Update File 'a' contains an invalid hunk prefix '\xC3\xA9'."},
      {"empty hunk", "*** Begin Patch\n*** Update File: a\n@@ f\n@@\n x\n*** End Patch",
       "Update File 'a' contains an empty hunk."},
      {"nothing to do", "*** Begin Patch\n*** Update File: a\n*** End Patch",
       "Update File 'a' requires at least one hunk or a Move to destination."},
      {"no operation", "*** Begin Patch\n*** End Patch", "Patch must contain at least one file operation."},
  };
  for (const RefusedPatch& c : cases) {
    auto parsed = parse_workspace_patch(c.text);
    // Stops at the first patch that parses, since its error could not be read in the next step.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.message) << c.name;
  }
}

TEST(WorkspacePatchTest, ParsesSectionsInOrder) {
  // Mixes CRLF, a lone CR and LF, and all three end a line. Paths and the hunk anchor carry extra
  // blanks that have to be trimmed. The line holding a single blank is an empty context line,
  // unlike a line with nothing in it, which a hunk refuses.
  const std::string text =
      "*** Begin Patch\r\n"
      "*** Add File:  new.txt \r\n"
      "+x\r\n"
      "+\r"
      "+y\n"
      "*** Add File: empty.txt\n"
      "*** Delete File: old.txt\n"
      "*** Update File: src/a.cpp\n"
      "*** Move to: src/b.cpp\n"
      "@@  int main()  \n"
      " \n"
      "-a\n"
      "+b\n"
      "+\n"
      "*** End of File\n"
      "@@\n"
      "+tail\n"
      "*** Update File: moved.txt\n"
      "*** Move to: there.txt\n"
      "*** End Patch\n";
  auto parsed = parse_workspace_patch(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A context line goes into both lists of a hunk: the blank line, -a, +b and a bare + give old
  // lines "", "a" and new lines "", "b", "". The end-of-file mark belongs to the hunk before it,
  // so only the first one has it. The second hunk has no text after @@ and therefore no anchor. An
  // update without hunks is valid as long as it moves the file.
  const std::vector<PatchOperation> expected = {
      AddFile{.path = "new.txt", .contents = "x\n\ny\n"},
      AddFile{.path = "empty.txt", .contents = ""},
      DeleteFile{.path = "old.txt"},
      UpdateFile{.path = "src/a.cpp",
                 .hunks = {PatchHunk{.anchor = "int main()", .old_lines = {"", "a"}, .new_lines = {"", "b", ""},
                                     .end_of_file = true},
                           PatchHunk{.anchor = std::nullopt, .old_lines = {}, .new_lines = {"tail"}}},
                 .move_to = "src/b.cpp"},
      UpdateFile{.path = "moved.txt", .hunks = {}, .move_to = "there.txt"},
  };
  EXPECT_EQ(*parsed, expected);

  const auto touched = patch_touched_paths(*parsed);
  // Five operations give one path each, and the two moves add their destinations: 5 + 2 = 7.
  ASSERT_EQ(touched.size(), 7u);
  EXPECT_EQ(touched[0].path, "new.txt");
  EXPECT_EQ(touched[0].tier, FileAccessTier::Write);
  // An added file is not required to exist beforehand, whereas the deleted one below is.
  EXPECT_FALSE(touched[0].must_exist);
  EXPECT_EQ(touched[2].tier, FileAccessTier::Delete);
  EXPECT_TRUE(touched[2].must_exist);
  EXPECT_EQ(touched[3].path, "src/a.cpp");
  // An update that moves its file takes it away from the old path, so the source needs Delete,
  // while the destination, listed right after it, needs only Write.
  EXPECT_EQ(touched[3].tier, FileAccessTier::Delete);
  EXPECT_EQ(touched[4].path, "src/b.cpp");
  EXPECT_EQ(touched[4].tier, FileAccessTier::Write);
  EXPECT_FALSE(touched[4].must_exist);
}

}  // namespace
}  // namespace morvane::file_access
