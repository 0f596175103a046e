/*
 * Checks how a tool call's arguments become the name of the document it writes, and how relative
 * paths of process runs are placed under the current process workspace. The name tests walk
 * document_output_name down its fallbacks: a usable outputPath, then the argument whose key the
 * caller passes, then a fresh versioned name built from the source file. The path test calls
 * resolve_process_current_path with its flag on and off for the same inputs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/document_output.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::tools::document_output_test {
namespace {

using nlohmann::json;

TEST(DocumentOutputName, GivenNamesWinAndGetTheExtension) {
  struct Case {
    json arguments;
    std::optional<std::string_view> name_key;
    std::string extension;
    std::string expected;
  };
  // Blanks around a name are trimmed, and a blank or non-string outputPath falls through to the
  // caller's key. The extension is compared without regard to case, so "Report.DOCX" stays as it
  // is, and only the last one counts: "a.pdf.txt" becomes "a.pdf.txt.pdf".
  const std::vector<Case> cases = {
      {{{"outputPath", " out/report "}}, std::nullopt, "docx", "out/report.docx"},
      {{{"outputPath", "Report.DOCX"}}, std::nullopt, "docx", "Report.DOCX"},
      {{{"outputPath", "out/report"}, {"outputFileName", "other"}}, "outputFileName", "pdf", "out/report.pdf"},
      {{{"outputPath", "   "}, {"outputFileName", " legacy "}}, "outputFileName", "pdf", "legacy.pdf"},
      {{{"outputPath", 5}, {"outputFileName", "legacy.pdf"}}, "outputFileName", "pdf", "legacy.pdf"},
      {{{"outputPath", "a.pdf.txt"}}, std::nullopt, "pdf", "a.pdf.txt.pdf"},
  };
  for (const auto& c : cases) {
    auto name = document_output_name(c.arguments, c.name_key, "source.pdf", c.extension);
    ASSERT_TRUE(name) << c.arguments.dump() << ": " << name.error();
    EXPECT_EQ(*name, c.expected) << c.arguments.dump();
  }
}

TEST(DocumentOutputName, AFolderAloneIsRefused) {
  // Trimming comes before the folder check, and a trailing backslash counts as a separator too.
  for (const auto* folder : {"out/", " out/ ", "out\\"}) {
    auto name = document_output_name({{"outputPath", folder}}, std::nullopt, "a.pdf", "pdf");
    ASSERT_FALSE(name) << folder;
    EXPECT_EQ(name.error(), "outputPath must include a file name, not only a folder.");
  }
  EXPECT_EQ(document_output_name({{"name", "dir/"}}, "name", "a.pdf", "pdf").error(), output_path_needs_file_name);
}

TEST(DocumentOutputName, WithoutNamesTheSourceStemGetsAFreshVersion) {
  const std::string version = "version-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+";
  const auto first = document_output_name(json::object(), "outputFileName", "merged.pdf", "pdf");
  const auto second = document_output_name(nullptr, std::nullopt, "merged.pdf", "pdf");
  ASSERT_TRUE(first && second);
  // The same source twice must give two names, or a second run would overwrite the first document.
  EXPECT_NE(*first, *second);
  std::vector<std::string> match;
  ASSERT_TRUE(morvane::testing::whole_match(*first, "merged-(.*)\\.pdf", match)) << *first;
  EXPECT_TRUE(morvane::testing::whole_match(match[1], version)) << *first;
  // The stem is cut at a dot anywhere in the source text, the folder part included: "a.b/c" keeps
  // just "a".
  const auto dotted = document_output_name(json::object(), std::nullopt, "a.b/c", "docx");
  ASSERT_TRUE(dotted);
  EXPECT_TRUE(morvane::testing::whole_match(*dotted, "a-version-.*\\.docx")) << *dotted;
  const auto plain = document_output_name(json::object(), std::nullopt, "notes", "xlsx");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(morvane::testing::whole_match(*plain, "notes-version-.*\\.xlsx")) << *plain;
}

TEST(ResolveProcessCurrentPath, RelativeNamesOfProcessRunsGoToTheCurrentWorkspace) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // With the flag on, a relative name gets the prefix and forward slashes, and an empty one gives
  // the folder itself. Names that start with threads, processes, skills or a separator come back
  // unchanged, backslashes included.
  const std::vector<Case> cases = {
      {"out\\a.pdf", "/processes/current/out/a.pdf"},
      {"a.pdf", "/processes/current/a.pdf"},
      {"", "/processes/current/"},
      {"threads/x.pdf", "threads/x.pdf"},
      {"processes\\p\\x.pdf", "processes\\p\\x.pdf"},
      {"skills/s/x.md", "skills/s/x.md"},
      {"/threads/current/x.pdf", "/threads/current/x.pdf"},
      {"\\abs\\x.pdf", "\\abs\\x.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_process_current_path(c.path, true), c.expected) << c.path;
    EXPECT_EQ(resolve_process_current_path(c.path, false), c.path) << c.path;
  }
}

}  // namespace
}  // namespace morvane::tools::document_output_test
