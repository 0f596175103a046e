/*
 * Checks that a skill folder keeps to its own boundary: symbolic links leading out are not read,
 * forked or packed, while a link to a file inside still counts as a file. The fixture builds one
 * skill with both sorts of link, and the tests look at it through the free path functions and
 * through the service. A separate test covers the digest comparison made before a write.
 */
#include "skills/skill_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "skills/skill_fixtures.hpp"

namespace morvane::skills {
namespace {

using namespace testing;

// A skill holding a link to a key folder elsewhere, a link to its own parent
// (a loop) and a link to a file of its own.
class SkillLinksTest : public ::testing::Test {
 protected:
  // The order matters: a link can only be made in a folder that exists, so the skill and its docs
  // folder are written first.
  void SetUp() override {
    skill_ = folder_.add_skill("linked", "Linked");
    write_file(skill_ / "docs" / "a.md", "a");
    write_file(outside_.path() / "keys" / "id_ed25519", "private");
    fs::create_directory_symlink(outside_.path() / "keys", skill_ / "keys");
    fs::create_directory_symlink(folder_.root(), skill_ / "up");
    fs::create_directory_symlink(skill_, skill_ / "docs" / "self");
    fs::create_symlink(skill_ / "docs" / "a.md", skill_ / "alias.md");
  }

  TempDir outside_;
  ServiceFolder folder_;
  fs::path skill_;
};

TEST_F(SkillLinksTest, LinksLeavingTheSkillAreNeitherReadNorCopied) {
  auto files = list_skill_resource_files(skill_, skill_ / "SKILL.md");
  ASSERT_TRUE(files.has_value()) << files.error();
  // docs/self points back at the skill and is not followed, otherwise the same files would come up
  // again below it.
  EXPECT_EQ(*files, (std::vector<std::string>{"alias.md", "docs/a.md"}));

  auto resources = folder_.service().list_skill_resources("linked");
  ASSERT_TRUE(resources.has_value()) << resources.error();
  std::vector<std::string> paths;
  // Flattened to path:kind:h, or "-" in place of h when there is no digest. The links that leave
  // the skill still appear, as files without one.
  for (const auto& entry : *resources) paths.push_back(entry.path + ":" + entry.kind + ":" + (entry.sha256 ? "h" : "-"));
  EXPECT_EQ(paths, (std::vector<std::string>{"alias.md:file:h", "docs:folder:-", "docs/a.md:file:h",
                                             "docs/self:folder:-", "keys:file:-", "up:file:-"}));

  auto fork = folder_.service().fork_skill("linked");
  ASSERT_TRUE(fork.has_value()) << fork.error();
  EXPECT_EQ(fork->id, "linked-local");
  EXPECT_EQ(fork->name, "Linked local");
  const fs::path copy = folder_.root() / "linked-local";
  EXPECT_FALSE(fs::exists(copy / "keys"));
  EXPECT_FALSE(fs::exists(copy / "up"));
  EXPECT_EQ(read_file(copy / "alias.md"), "a");
  // The fork's front matter is written anew with quoted values and the new name; the body is
  // carried over.
  EXPECT_EQ(read_file(copy / "SKILL.md"), "---\nname: \"Linked local\"\ndescription: \"About Linked\"\n---\nBody\n");

  std::vector<std::string> packed;
  ASSERT_TRUE(collect_archive_files(skill_, packed).has_value());
  // Sorted because the test does not hold the collector to an order.
  std::sort(packed.begin(), packed.end());
  EXPECT_EQ(packed, (std::vector<std::string>{"SKILL.md", "alias.md", "docs/a.md"}));
}

TEST_F(SkillLinksTest, ResourcePathsStayInsideTheSkill) {
  // The target need not exist yet, so a new file in new folders can be checked before it is
  // created.
  EXPECT_TRUE(resolve_contained_path(skill_, skill_ / "new" / "dir" / "file.txt").has_value());
  EXPECT_EQ(resolve_contained_path(skill_, skill_ / "keys" / "id_ed25519").error(),
            "Resolved path is outside the allowed folder.");
  EXPECT_EQ(resolve_contained_path(skill_, skill_ / ".." / "x").error(),
            "Path traversal outside the allowed folder is not permitted.");
  auto read = folder_.service().read_skill_resource("linked", "keys/id_ed25519");
  EXPECT_EQ(read.error(), "Resolved path is outside the allowed folder.");
  auto absolute = folder_.service().read_skill_resource("linked", "/etc/hostname");
  EXPECT_EQ(absolute.error(), "Resolved path is outside the allowed folder.");
}

TEST(SkillDigestTest, ExpectedDigestIsComparedWithoutCase) {
  TempDir dir;
  write_file(dir.path() / "f", "abc");
  const std::string actual = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Surrounding blanks are dropped too. A blank digest is an error below, not a way to skip the
  // check.
  EXPECT_TRUE(check_expected_sha256(dir.path() / "f", " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD ")
                  .has_value());
  EXPECT_EQ(check_expected_sha256(dir.path() / "f", "  ").error(), "expectedSha256 cannot be empty.");
  EXPECT_EQ(check_expected_sha256(dir.path() / "f", "old").error(),
            "File changed before write. expectedSha256=old, actualSha256=" + actual + ".");
}

}  // namespace
}  // namespace morvane::skills
