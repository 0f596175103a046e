/*
 * Checks the JSON forms of workspace records: the scope argument of a purge command, the results
 * written back, and the search and preview options. Reading starts from parsed values and is
 * tested for defaults, null and number ranges. Writing is compared as whole text, so a change in
 * key order or key names fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "records/command_inputs.hpp"
#include "records/workspace_argument_records.hpp"
#include "records/workspace_data_records.hpp"
#include "records/workspace_file_record.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/command_args.hpp"

namespace morvane::records {
namespace {

using Json = nlohmann::json;

// A scope is read from its name as a string, or from an object with that name as its single key
// and null as the value. Both forms must give the same enum value.
TEST(WorkspaceRecordsTest, PurgeScopeArgument) {
  struct Case {
    Json args;
    std::optional<DataPurgeScope> scope;
    std::string error;  // a part of the refusal
  };
  // The names are matched exactly, so capitals are refused. The first refusal lists the names in
  // full, which means that a scope added, renamed or moved must be changed here too. A missing
  // `scope` key has its own message, different from that of a present but bad value.
  const Case cases[] = {
      {{{"scope", "all_runtime_data"}}, DataPurgeScope::AllRuntimeData, ""},
      {{{"scope", {{"trigger_events", nullptr}}}}, DataPurgeScope::TriggerEvents, ""},
      {{{"scope", "Conversations"}},
       std::nullopt,
       "invalid args `scope` for command `purge_workspace_data`: unknown variant `Conversations`, expected one of "
       "`orchestrator_runs`, `orchestrator_steps`, `orchestrator_artifacts`, `compaction_artifacts`, "
       "`conversations`, `orchestrator_messages`, `message_attachments`, "
       "`orchestrator_pending_capability_approvals`, `pending_chat_steers`, `process_runs`, `process_node_runs`, "
       "`trigger_events`, `all_runtime_data`"},
      {{{"scope", "TRIGGER_EVENTS"}}, std::nullopt, "unknown variant `TRIGGER_EVENTS`"},
      {{{"scope", 3}}, std::nullopt, "invalid type: integer `3`, expected string or map"},
      {{{"scope", {{"process_runs", true}}}}, std::nullopt, "invalid type: boolean `true`, expected unit"},
      {{{"scope", Json::object()}}, std::nullopt, "invalid value: map, expected map with a single key"},
      {Json::object(), std::nullopt, "command purge_workspace_data missing required key scope"},
  };
  for (const auto& c : cases) {
    auto read = morvane::json::read_arg<DataPurgeScope>(c.args, "scope", "purge_workspace_data");
    if (c.scope) {
      ASSERT_TRUE(read) << c.args << ": " << read.error();
      EXPECT_EQ(*read, *c.scope);
    } else {
      ASSERT_FALSE(read) << c.args;
      // Searches for a part of the message, so most rows can leave out the prefix that names the
      // argument and the command.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(WorkspaceRecordsTest, ResultsAreWrittenInTheirOrder) {
  // Zero deleted rows are written as 0 and not left out, and the row counts keep their list form
  // inside `stats`.
  WorkspacePurgeResult result{DataPurgeScope::TriggerEvents, 0,
                              WorkspaceDataStats{{{DataPurgeScope::OrchestratorRuns, 4}}}};
  EXPECT_EQ(morvane::json::to_json_string(result).value(),
            R"({"scope":"trigger_events","deletedRows":0,"stats":{"counts":[{"scope":"orchestrator_runs","rowCount":4}]}})");
  // The fields are set by position and most are strings, so a swapped pair would still compile;
  // the written text is what ties each value to its key. `modifiedAt` is text while `sizeBytes` is
  // a number.
  WorkspaceFileRecord file{"sub/a.md", "sub/a.md", "a.md", "workspace", "text/plain", "text", 3, "100", "text"};
  EXPECT_EQ(morvane::json::to_json_string(file).value(),
            R"({"relativePath":"sub/a.md","logicalPath":"sub/a.md","displayName":"a.md","classification":"workspace",)"
            R"("mimeType":"text/plain","mediaKind":"text","sizeBytes":3,"modifiedAt":"100","previewKind":"text"})");
  EXPECT_EQ(morvane::json::to_json_string(SkillResourceContent{"docs/a.md", "x", "ab"}).value(),
            R"({"path":"docs/a.md","content":"x","sha256":"ab"})");
}

// The option objects may be empty, and missing fields then take their defaults.
TEST(WorkspaceRecordsTest, SearchArgsAndPreviewOptions) {
  auto empty = morvane::json::from_json_value<SearchArgs>(Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, SearchArgs{});
  EXPECT_EQ(morvane::json::from_json_value<SearchArgs>(Json{{"maxResults", nullptr}}).value(), SearchArgs{});
  EXPECT_EQ(morvane::json::from_json_value<SearchArgs>(Json{{"words", {"a", "b"}}, {"maxResults", 3}}).value(),
            (SearchArgs{{"a", "b"}, 3}));
  // Null is accepted for `maxResults` but not for `words`, which may only be left out. The limit
  // must be a non-negative whole number, and words must be strings.
  for (const Json& bad : {Json{{"words", nullptr}}, Json{{"maxResults", -1}}, Json{{"maxResults", 2.5}},
                          Json{{"words", {1}}}}) {
    EXPECT_FALSE(morvane::json::from_json_value<SearchArgs>(bad)) << bad;
  }

  auto none = morvane::json::from_json_value<WorkspaceFilePreviewOptions>(Json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->page_number || none->max_dimension || none->offset_characters || none->limit_characters ||
               none->sheet || none->range);
  // The reader checks that a number fits its type, not that it makes sense: -5 is read as a
  // dimension. 2147483648 is one above the largest signed 32-bit value and is refused, as is a
  // negative `limitCharacters`.
  EXPECT_EQ(morvane::json::from_json_value<WorkspaceFilePreviewOptions>(Json{{"maxDimension", -5}})->max_dimension, -5);
  EXPECT_FALSE(morvane::json::from_json_value<WorkspaceFilePreviewOptions>(Json{{"maxDimension", 2147483648LL}}));
  EXPECT_FALSE(morvane::json::from_json_value<WorkspaceFilePreviewOptions>(Json{{"limitCharacters", -1}}));
}

}  // namespace
}  // namespace morvane::records
