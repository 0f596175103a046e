/*
 * Checks the rules an archive's entries must meet, from two tables of cases. The first runs single
 * paths through normalization and compares the normalized path or the refusal text. The second
 * runs whole lists of entries through the checks for collisions, conflicts and limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/archives/archive_entry_rules.hpp"

namespace morvane::documents {
namespace {

struct PathCase {
  std::string path;
  bool is_folder;
  std::string expected;  // the normalized path, or the refusal
};

TEST(ArchiveEntryRulesTest, EntryPathsAreNormalizedOrRefusedWithTheirText) {
  // The longest accepted path: 1024 bytes pass, and the case with one more is refused.
  const std::string long_ok(1024, 'a');
  std::string deep_ok = "a";
  // The loop starts at 1 because the first "a" is already there, giving 32 components, the deepest
  // path accepted.
  for (int i = 1; i < 32; ++i) deep_ok += "/a";
  // A leading "./" is dropped before the checks, so "./../evil.txt" is reported without it. A
  // trailing slash is accepted on folders only. The NUL case passes its length of 7, since a plain
  // literal would end at the NUL. Device names are refused with an extension or a superscript
  // digit too, while com10 and console merely begin like one.
  const std::vector<PathCase> cases = {
      {"././docs/a.txt", false, "docs/a.txt"},
      {"docs/", true, "docs"},
      {"docs/", false, "Unsafe archive path: docs/"},
      {"../evil.txt", false, "Unsafe archive path: ../evil.txt"},
      {"./../evil.txt", false, "Unsafe archive path: ../evil.txt"},
      {"/abs.txt", false, "Unsafe archive path: /abs.txt"},
      {"a//b.txt", false, "Unsafe archive path: a//b.txt"},
      {"a\\b.txt", false, "Unsafe archive path: a\\b.txt"},
      {"c:x.txt", false, "Unsafe archive path: c:x.txt"},
      {"tab\there.txt", false, "Unsafe archive path: tab\\u0009here.txt"},
      {std::string("a\0b.txt", 7), false, "Unsafe archive path: a\\u0000b.txt"},
      {"a/./b", false, "Unsafe archive path: a/./b"},
      {"", true, "Unsafe archive path: "},
      {long_ok, false, long_ok},
      {long_ok + "a", false, "Unsafe archive path: " + long_ok + "a"},
      {deep_ok, false, deep_ok},
      {deep_ok + "/a", false, "Unsafe archive path: " + deep_ok + "/a"},
      {"nul.txt", false, "Archive contains reserved Windows path component 'nul.txt'."},
      {"x/aux.tar.gz", false, "Archive contains reserved Windows path component 'aux.tar.gz'."},
      {"com\u00B9.txt", false, "Archive contains a reserved Windows name."},
      {"LPT\u00B3", true, "Archive contains a reserved Windows name."},
      {"com10.txt", false, "com10.txt"},
      {"console.txt", false, "console.txt"},
      {"notes.", false, "Archive contains a Windows-unsafe path component 'notes.'."},
      {"dir /x", false, "Archive contains a Windows-unsafe path component 'dir '."},
  };
  for (const PathCase& c : cases) {
    auto result = validate_archive_entry_path(c.path, c.is_folder);
    // Path and refusal share one column, so the comparison takes whichever the result holds.
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.path;
  }
}

struct ListCase {
  std::vector<ArchiveEntry> entries;
  std::string expected;  // "" when the list passes
};

// The declared size is set apart from the data, which stays empty, so entries of 32 MiB cost no
// memory.
ArchiveEntry file(std::string path, std::uint64_t size = 1) { return {std::move(path), {}, size, false}; }
ArchiveEntry folder(std::string path) { return {std::move(path), {}, 0, true}; }

TEST(ArchiveEntryRulesTest, EntryListsRefuseCollisionsConflictsAndExcess) {
  std::vector<ArchiveEntry> too_many;
  // One entry more than the 4096 allowed.
  for (int i = 0; i < 4097; ++i) too_many.push_back(file("f" + std::to_string(i)));
  // Two entries of 33,554,432 bytes sum to 67,108,864, exactly 64 MiB, and pass; one byte more is
  // refused. Docs and docs collide although no folder entry is listed, because the parents of
  // files count as well. Case is folded beyond ASCII, as the accented names show.
  const std::vector<ListCase> cases = {
      {{file("Readme.md"), file("README.md")}, "Archive has duplicate or case-colliding paths."},
      {{file("\u00C9t\u00E9.txt"), file("\u00E9T\u00C9.txt")}, "Archive has duplicate or case-colliding paths."},
      {{file("Docs/a.txt"), file("docs/b.txt")}, "Archive has case-colliding paths."},
      {{file("a"), file("a/b")}, "Archive file conflicts with a parent folder."},
      {{folder("a"), file("a/b")}, ""},
      {{file("a", 33'554'432), file("b", 33'554'432)}, ""},
      {{file("a", 33'554'432), file("b", 33'554'433)}, "Archive exceeds the expanded byte limit."},
      {too_many, "Archive exceeds the entry limit."},
  };
  for (const ListCase& c : cases) {
    auto result = check_archive_entries(c.entries);
    // front() needs a list that is not empty, so a case with no entries cannot be added here as it
    // stands.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.entries.front().path;
  }
}

}  // namespace
}  // namespace morvane::documents
