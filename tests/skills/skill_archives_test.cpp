/*
 * Checks skill archives in both directions: unpacking with its refusals, installing into a staging
 * folder, and packing a skill folder for publishing. Test archives are built by short Python
 * snippets, which can make entries an ordinary packer would not write. Results are compared as
 * whole error texts, lists of names and file contents. The publishing test installs its own
 * archive again, which ties the two directions together.
 */
#include "skills/skill_archives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "skills/skill_fixtures.hpp"
#include "utils/sha256.hpp"

namespace morvane::skills {
namespace {

using namespace testing;

constexpr std::uint64_t kLimit = kSkillArchiveExpansionLimit;

// Each test gets a scratch folder for archives and a skill service with folders of its own.
class SkillArchivesTest : public ::testing::Test {
 protected:
  // `body` is Python source indented by two spaces that writes entries to the open archive `z`.
  std::string zip(const std::string& body) { return python_zip(scratch_.path(), body); }

  // Lists folders as well as files, with forward slashes, and sorts them because directory
  // iteration has no fixed order.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      out.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir scratch_;
  ServiceFolder folder_;
};

TEST_F(SkillArchivesTest, UnpackingRefusesBadEntriesWithTheirTexts) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  // Each collision is reported under the second entry's path. In the symlink row the upper 16 bits
  // of external_attr hold a Unix mode, where 0o120000 marks a link. The ratio row is 2 MiB of
  // zeros, which deflate shrinks to almost nothing.
  const std::vector<Case> cases = {
      {"case collision", "  z.writestr('Docs/A.md', 'a')\n  z.writestr('docs/a.md', 'b')\n",
       "Skill archive contains a duplicate or case-colliding path 'docs/a.md'."},
      {"backslash collision", "  z.writestr('a\\\\b.txt', 'a')\n  z.writestr('a/b.txt', 'b')\n",
       "Skill archive contains a duplicate or case-colliding path 'a/b.txt'."},
      {"too many entries", "  for i in range(4097): z.writestr(f'f{i}.txt', 'x')\n",
       "Skill archive has an invalid number of entries."},
      {"no entries", "  pass\n", "Skill archive has an invalid number of entries."},
      {"ratio", "  z.writestr('big.bin', bytes(2 * 1024 * 1024))\n",
       "Skill archive contains a suspicious compression ratio."},
      {"symlink",
       "  i = zipfile.ZipInfo('link')\n  i.create_system = 3\n  i.external_attr = 0o120777 << 16\n"
       "  z.writestr(i, 'target')\n",
       "Skill archive cannot contain symbolic links."},
      {"climbing", "  z.writestr('../x', 'a')\n", "Skill archive contains unsafe path '../x'."},
      {"dot dot inside", "  z.writestr('a/../x', 'a')\n",
       "Skill archive contains a Windows-unsafe path component '..'."},
      {"device name", "  z.writestr('con.txt', 'a')\n", "Skill archive contains reserved Windows path component 'con.txt'."},
  };
  // The destination is made anew and removed for each row, so files from one archive cannot affect
  // the next.
  for (const Case& c : cases) {
    const fs::path destination = scratch_.path() / "out";
    fs::create_directories(destination);
    auto unpacked = extract_archive_safely(zip(c.body), destination, kSkillArchiveLabel, kLimit);
    ASSERT_FALSE(unpacked.has_value()) << c.what;
    EXPECT_EQ(unpacked.error(), c.error) << c.what;
    // The entry count has to be refused before anything is written; the other rows leave this
    // open.
    if (std::string(c.what) == "too many entries") {
      EXPECT_TRUE(fs::is_empty(destination));
    }
    fs::remove_all(destination);
  }
  const fs::path destination = scratch_.path() / "fine";
  fs::create_directories(destination);
  // Incompressible data passes the ratio test; a total at the limit passes.
  const std::string fine = zip("  z.writestr('big.bin', os.urandom(2 * 1024 * 1024))\n  z.writestr('a/b.txt', 'b')\n");
  // The entries add up to 2097152 + 1 bytes, exactly the limit given here. The next call allows
  // one byte less and is refused, with the label it was given at the start of the text.
  ASSERT_TRUE(extract_archive_safely(fine, destination, kSkillArchiveLabel, 2 * 1024 * 1024 + 1).has_value());
  EXPECT_EQ(read_file(destination / "a" / "b.txt"), "b");
  auto over = extract_archive_safely(fine, destination, "MCP binary archive", 2 * 1024 * 1024);
  EXPECT_EQ(over.error(), "MCP binary archive expands beyond the allowed size.");
  // A result of 0 from this rfind means the text starts with the prefix; what follows it is not
  // checked.
  EXPECT_EQ(extract_archive_safely("not a zip", destination, kSkillArchiveLabel, kLimit).error().rfind(
                "Skill archive is not a valid zip: ", 0),
            0u);
}

TEST_F(SkillArchivesTest, InstallingFlattensOneWrapperFolderAndChecksTheName) {
  const fs::path staging = folder_.data() / "files" / "staging" / "one";
  // The doubled backslashes reach Python as \n inside its string literal, and Python turns them
  // into line breaks.
  const std::string skill_md = "---\\nname: my-skill\\ndescription: Does things\\n---\\nBody\\n";
  const std::string wrapped = zip("  z.writestr('pack/SKILL.md', '" + skill_md +
                                  "')\n  z.writestr('pack/scripts/run.ps1', 'x')\n");
  auto installed = folder_.service().install_enterprise_skill("my-skill", "my-skill", wrapped, staging);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The wrapper folder "pack" is gone from the paths, while the folder below it is kept.
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"SKILL.md", "scripts", "scripts/run.ps1"}));

  struct Case {
    std::string archive;
    std::string declared;
    std::string error;
  };
  // The good archive returns in the second row with another declared name, so there only the name
  // can be the reason for the refusal.
  const std::vector<Case> cases = {
      {zip("  z.writestr('pack/SKILL.md', '" + skill_md + "')\n  z.writestr('README.md', 'r')\n"), "my-skill",
       "Skill archive wrapper folder must contain the entire skill."},
      {wrapped, "other",
       "Enterprise skill 'my-skill' declares name 'my-skill', which does not match manifest skill_name 'other'."},
      {zip("  z.writestr('SKILL.md', '" + skill_md + "')\n  z.writestr('b/SKILL.md', '" + skill_md + "')\n"),
       "my-skill", "Skill archive must contain exactly one SKILL.md."},
      {zip("  z.writestr('a/b/SKILL.md', '" + skill_md + "')\n"), "my-skill",
       "Skill archive did not contain SKILL.md at the root or inside one wrapper folder."},
      {zip("  z.writestr('SKILL.md', '---\\nname: my-skill\\n---\\n')\n"), "my-skill",
       "Enterprise SKILL.md requires name and description metadata."},
  };
  for (const Case& c : cases) {
    auto refused = folder_.service().install_enterprise_skill("my-skill", c.declared, c.archive, staging);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
    // The successful install above left files in this folder, so the first row shows that a
    // refusal also removes what was there before.
    EXPECT_FALSE(fs::exists(staging)) << c.error;
  }
  // The archive and names are the ones that installed before; only the staging path differs, as it
  // lies outside the service's folder.
  auto outside = folder_.service().install_enterprise_skill("my-skill", "my-skill", wrapped, scratch_.path() / "x");
  EXPECT_EQ(outside.error(), "Enterprise skill staging path is invalid: Resolved path is outside the allowed folder.");
  EXPECT_EQ(folder_.service().install_enterprise_skill("my-skill", "My Skill", wrapped, staging).error(),
            "Skill name 'My Skill' is not a canonical skill folder name. Use 1-64 lowercase letters, digits, and "
            "single hyphens.");
}

TEST_F(SkillArchivesTest, PublishingPacksTheSkillsOwnFilesInByteOrder) {
  const fs::path skill = folder_.add_skill("pack", "pack");
  // Each file holds its own name as content. The two dot entries must not appear in the archive.
  for (const char* name : {".git/config", ".env", "b.txt", "a/z.txt", "a-b.txt"}) write_file(skill / name, name);
  // A link to a folder outside the skill, and one back to the skill's parent.
  write_file(scratch_.path() / "keys" / "id_ed25519", "private");
  fs::create_directory_symlink(scratch_.path() / "keys", skill / "keys");
  // Following this link would lead back into the skill itself, and from there round again.
  fs::create_directory_symlink(folder_.root(), skill / "up");
  fs::create_symlink(skill / "b.txt", skill / "inside.txt");

  auto archive = build_skill_archive(folder_.service(), "pack");
  ASSERT_TRUE(archive.has_value()) << archive.error();
  // Byte order puts a-b.txt before a/z.txt, because "-" (0x2D) sorts before "/" (0x2F). The two
  // folder links are left out, while the link to a file inside the skill is packed under its own
  // name.
  EXPECT_EQ(zip_names(scratch_.path(), archive->archive),
            (std::vector<std::string>{"SKILL.md", "a-b.txt", "a/z.txt", "b.txt", "inside.txt"}));
  EXPECT_EQ(archive->archive_sha256, sha256_hex(archive->archive));
  EXPECT_EQ(archive->name, "pack");

  // What was packed installs again.
  const fs::path staging = folder_.data() / "files" / "staging" / "again";
  // The install compares names too, so this also shows that SKILL.md kept its metadata on the way.
  ASSERT_TRUE(folder_.service().install_enterprise_skill("pack", "pack", archive->archive, staging).has_value());

  // Folder name and declared name differ here; the refusal quotes the declared one.
  folder_.add_skill("my-skill", "My Skill");
  EXPECT_EQ(build_skill_archive(folder_.service(), "my-skill").error(),
            "Skill name 'My Skill' is not a canonical skill folder name. Use 1-64 lowercase letters, digits, and "
            "single hyphens.");
  const fs::path many = folder_.add_skill("many", "many");
  // With SKILL.md these make 4097 entries, the same number that unpacking refuses, so publishing
  // cannot produce an archive that installing would turn down for its count.
  for (int i = 0; i < 4096; ++i) write_file(many / ("f" + std::to_string(i)), "");
  EXPECT_EQ(build_skill_archive(folder_.service(), "many").error(), "Skill archive has an invalid number of entries.");
}

}  // namespace
}  // namespace morvane::skills
