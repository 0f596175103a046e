/*
 * Pins what callers of the archive tools depend on: the declared ids, effects and schemas, and the
 * JSON record a run produces. Definitions are checked without any fixture, while runs need a
 * database, a file access context and optional grants, passed together as an ArchiveToolRun. A
 * missing prerequisite comes back as an error string, and a successful run as a summary plus a
 * record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/archives/archive_fixtures.hpp"
#include "documents/archives/archive_tool.hpp"
#include "file_access/file_access_context_fixture.hpp"

namespace morvane::documents::archive_tool_test {
namespace {

using nlohmann::json;

TEST(ArchiveToolDefinitionsTest, CreateListExtractWithClosedSchemas) {
  const auto tools = archive_tool_definitions();
  ASSERT_EQ(tools.size(), 3u);
  struct Expected {
    const char* id;
    const char* effect;
    bool concurrency_safe;
    json required;
  };
  // The order matters, since definitions are matched by index. The string lists become JSON
  // arrays, so the order of the required names counts as well.
  const std::vector<Expected> expected = {
      {"internal.archives.create", "write", false, {"sources", "destinationPath"}},
      {"internal.archives.list", "read_only", true, {"path"}},
      {"internal.archives.extract", "write", false, {"path", "destinationPath"}},
  };
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].id, expected[i].id);
    EXPECT_EQ(tools[i].name, expected[i].id);
    EXPECT_EQ(tools[i].effect, expected[i].effect) << tools[i].id;
    EXPECT_EQ(tools[i].concurrency_safe, expected[i].concurrency_safe) << tools[i].id;
    // Exclusive has to be the exact opposite of concurrency_safe: the listing tool may run beside
    // others, the two writing tools may not.
    EXPECT_EQ(tools[i].exclusive, !expected[i].concurrency_safe) << tools[i].id;
    EXPECT_EQ(tools[i].input_schema["additionalProperties"], false) << tools[i].id;
    EXPECT_EQ(tools[i].input_schema["required"], expected[i].required) << tools[i].id;
  }
  EXPECT_EQ(tools[1].input_schema["properties"]["limit"]["default"], 100);
}

class ArchiveToolTest : public file_access::testing::FileAccessContextTest {};

TEST_F(ArchiveToolTest, TheRunNeedsSettingsThenFileAccessAndTheOutputGoesInUnchanged) {
  // No file none.zip is created, so both errors below must arise before the archive is opened.
  const json arguments = {{"path", at("none.zip")}};
  const db::DbHandle& database = db();
  const auto error_of = [&](const ArchiveToolRun& run) {
    auto result = handle_archive_tool(run, "internal.archives.list", "internal.archives.list", arguments);
    return result ? std::string() : result.error();
  };
  EXPECT_EQ(error_of({nullptr, &context_, nullptr}), "Archives requires persisted settings.");
  EXPECT_EQ(error_of({&database, nullptr, nullptr}), "Archives requires Files & Folders access.");

  testing::write_file(root_ / "one.zip", testing::zip_of({testing::stored("a.txt", "a")}));
  // The read grant on root_ covers one.zip inside it. The run holds only a pointer to the grants,
  // so they have to outlive the call.
  const std::vector<file_access::TemporaryFileAccessGrant> grants{
      {root_.string(), "folder", file_access::FileAccessTier::Read}};
  const json list = {{"path", at("one.zip")}};
  auto listed = handle_archive_tool({&database, &context_, &grants}, "internal.archives.list", "Listing", list);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->summary, "Archive operation completed.");
  // Comparing dumps is stricter than comparing JSON values, where 1 equals 1.0. Keys are sorted in
  // both dumps, so the order written here is free.
  EXPECT_EQ(listed->record.dump(),
            json({{"type", "tool_result"}, {"toolId", "internal.archives.list"}, {"toolName", "Listing"},
                  {"toolKind", "internal"}, {"toolEffect", "read_only"}, {"arguments", list}, {"ok", true},
                  {"summary", "Archive operation completed."},
                  {"output",
                   {{"entries", {{{"kind", "file"}, {"path", "a.txt"}, {"size", 1}}}},
                    {"nextOffset", nullptr},
                    {"path", at("one.zip")},
                    {"totalEntries", 1}}},
                  {"requiresFollowUp", false}})
                .dump());
}

}  // namespace
}  // namespace morvane::documents::archive_tool_test
