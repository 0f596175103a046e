/*
 * Checks the text side of skills: splitting front matter from the body, building a manifest with
 * its diagnostics, composing a SKILL.md, the size limit, and the rules for ids, folder names and
 * resource paths. Most cases pass strings straight in and compare results or exact error texts, so
 * a reworded message fails here as well. The size-limit test alone goes through a real file, which
 * it rewrites in a temporary folder for each size.
 */
#include "skills/skill_format.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "skills/skill_fixtures.hpp"

namespace morvane::skills {
namespace {

TEST(SkillFormatTest, FrontMatterIsReadLineByLine) {
  struct Case {
    std::string text;
    std::string name;  // "" when absent
    std::string description;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"---\r\nname: a\r\ndescription: b\r\n---\r\nBody\r\n", "a", "b", "Body"},
      // Only a return before a line end goes; one on its own stays.
      {"---\nname: a\ndescription: b\n---\nx\ry\r\r\nz\r", "a", "b", "x\ry\r\nz\r"},
      {"  ---  \nname: \"Q \\\"x\\\" y\"\ndescription: 'd'\n ---\n", "Q \"x\" y", "d", ""},
      // A double-quoted value is read as YAML reads it: escapes come back.
      {"---\nname: \"a\\\\b\"\ndescription: \"d\\nname: evil\"\n---\n", "a\\b", "d\nname: evil", ""},
      {"---\ndescription: >\n  one\n  two\nname: x\n---\n", "x", "one\ntwo", ""},
      {"---\nmeta:\n  name: nested\n# name: comment\n---\nB", "nested", "", "B"},
  };
  // An absent field and an empty one look alike through value_or(""), which is how the last row
  // covers a missing description. That row also shows that an indented key counts like any other,
  // while a commented one does not.
  for (const Case& c : cases) {
    auto front = parse_skill_front_matter(c.text);
    ASSERT_TRUE(front.has_value()) << c.text;
    EXPECT_EQ(front->name.value_or(""), c.name) << c.text;
    EXPECT_EQ(front->description.value_or(""), c.description) << c.text;
    EXPECT_EQ(front->body, c.body) << c.text;
  }
  for (const char* text : {"", "# Title\n---\n"}) {
    EXPECT_EQ(parse_skill_front_matter(text).error(), "SKILL.md must start with YAML frontmatter delimiter '---'.");
  }
  EXPECT_EQ(parse_skill_front_matter("---\nname: a\n").error(),
            "SKILL.md frontmatter is missing a closing '---' delimiter.");
}

TEST(SkillFormatTest, ManifestsCarryTheirDiagnosticsAndWrittenTextsReadBack) {
  const std::string long_name(65, 'a');
  auto manifest = read_skill_manifest("my-skill", "/s/my-skill/SKILL.md",
                                      "---\nname: " + long_name + "\ndescription: d\n---\n");
  // Two layers: the outer value says the read worked, the inner one that there is a manifest. A
  // text without a description, further down, succeeds with an empty inner value.
  ASSERT_TRUE(manifest.has_value() && manifest->has_value());
  EXPECT_EQ((*manifest)->diagnostics,
            (std::vector<std::string>{"Skill name exceeds the Agent Skills 64-character recommendation.",
                                      "Skill name '" + long_name + "' does not match folder 'my-skill'."}));
  // 64 scalars of two bytes each stay under the mark.
  std::string wide;
  // 128 bytes in all, so a count of bytes would wrongly add the length diagnostic to the folder
  // mismatch expected below.
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  auto accented = read_skill_manifest("x", "/s/x/SKILL.md", "---\nname: " + wide + "\ndescription: d\n---\n");
  EXPECT_EQ((*accented)->diagnostics.size(), 1u);
  EXPECT_FALSE(read_skill_manifest("x", "/s/x/SKILL.md", "---\nname: a\n---\n")->has_value());

  // The name is trimmed before its quotes and backslash are escaped. The body loses its leading
  // blank lines and gains a final line end.
  const std::string text = compose_skill_md(render_skill_front_matter(" My \"Skill\"\\ ", "Does things"), "\n\n# Steps");
  EXPECT_EQ(text, "---\nname: \"My \\\"Skill\\\"\\\\\"\ndescription: \"Does things\"\n---\n# Steps\n");
  EXPECT_EQ(compose_skill_md("name: a", ""), "---\nname: a\n---\n\n");
}

// A file of the limit is read whole; one byte more is listed under its
// head's name, blocked. The limit is a multiple of the read's pieces, and a
// piece boundary must not cut either case short.
TEST(SkillFormatTest, AFileOfTheLimitIsReadWholeAndOneByteMoreIsBlocked) {
  namespace fs = std::filesystem;
  testing::TempDir folder;
  const std::string head = "---\nname: big\ndescription: d\n---\n";
  for (const std::uint64_t size : {kMaxSkillMdBytes - 1, kMaxSkillMdBytes, kMaxSkillMdBytes + 1}) {
    const fs::path skill_md = folder.path() / "SKILL.md";
    // The head counts towards the size, so the whole file has exactly `size` bytes.
    const std::string text = head + std::string(size - head.size(), 'x');
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // manifest is read.
    std::ofstream(skill_md, std::ios::binary) << text;
    auto manifest = read_skill_manifest("big", skill_md);
    ASSERT_TRUE(manifest.has_value() && manifest->has_value()) << size;
    const bool over = size > kMaxSkillMdBytes;
    EXPECT_EQ((*manifest)->blocked.has_value(), over) << size;
    if (!over) {
      EXPECT_EQ((*manifest)->content, text) << size;
    }
    EXPECT_EQ((*manifest)->name, "big") << size;
  }
}

TEST(SkillFormatTest, NamesIdsAndResourcePaths) {
  EXPECT_EQ(slugify_skill_name("  Hello, World!  "), "hello-world");
  // Nothing is left of a name made of separators, and the empty result is itself refused as an id
  // below.
  EXPECT_EQ(slugify_skill_name("---"), "");
  for (const char* bad : {"Hello", "a--b", "-a", "a b", "", "My-Skill"}) {
    EXPECT_EQ(validate_skill_id(bad).error(), "Skill id is not safe.") << bad;
  }
  EXPECT_TRUE(validate_skill_id("a-1").has_value());
  for (const char* bad : {"con", "lpt9", "a_b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(validate_skill_folder_name(bad).has_value()) << bad;
  }
  // Reserved device names such as "con" or "lpt9" are refused as whole names; a longer name that
  // merely begins like one passes.
  EXPECT_TRUE(validate_skill_folder_name("com10").has_value());
  EXPECT_TRUE(validate_skill_folder_name("console").has_value());

  EXPECT_EQ(*validate_resource_path(" sub\\x.txt "), "sub/x.txt");
  // Drive letters, network shares, parent steps in either slash style and blank paths. The message
  // quotes the path as given, before trimming or slash changes.
  for (const char* bad : {"C:/x", "C:x", "//host/share/x", "\\\\host\\x", "a/../b", "..\\x.txt", "   "}) {
    EXPECT_EQ(validate_resource_path(bad).error(), std::string("Skill resource path '") + bad + "' is not safe.");
  }
  // Just the SKILL.md at the top of the skill is held back; one in a subfolder is an ordinary
  // resource.
  EXPECT_EQ(reject_skill_md_edit("SKILL.md").error(), "Use the skill editor to modify SKILL.md.");
  EXPECT_TRUE(reject_skill_md_edit("docs/SKILL.md").has_value());
}

}  // namespace
}  // namespace morvane::skills
