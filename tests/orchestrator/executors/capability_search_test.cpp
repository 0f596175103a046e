/*
 * Checks how the capability search splits a query, matches and orders catalog entries, and pages
 * through the hits with a cursor. Tests about the tool's JSON answer go through the dispatcher
 * with call(), while those about paging, order and skipped entries use search_capabilities
 * directly. Both paths read the catalog in run_, which offer() fills, so tools must be offered
 * before the search that should see them. A cursor ties a position to the set of hits it was made
 * for, and a changed set makes it invalid.
 */
#include "orchestrator/executors/capability_search.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestrator/engine/engine_fixture.hpp"
#include "orchestrator/executors/builtin_tool_handler.hpp"
#include "tools/system_tools.hpp"

namespace morvane::orchestrator {
namespace {

using testing::internal_tool;

class CapabilitySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.run_id = "run-1";
    // Without this assignment the search would answer "Tool catalog unavailable", as the bare run
    // further down shows.
    run_.catalog = tools::CapabilityCatalog{};
  }
  void offer(tools::ToolDescriptor d) { run_.catalog.edit().chat_tools.push_back(std::move(d)); }

  // As a run's built-in call reaches the search: through the dispatcher.
  std::expected<nlohmann::json, std::string> call(nlohmann::json arguments) {
    tools::ToolDescriptor search = internal_tool(std::string(tools::capabilities_search_tool_id));
    search.kind = tools::ToolKind::System;
    return builtin_tool_handler()(run_, search, arguments);
  }

  OrchestratorRun run_;
};

TEST_F(CapabilitySearchTest, QueryPiecesAreKeptAndTermsFoldedOnce) {
  offer(internal_tool("internal.files.read_file"));
  offer(internal_tool("internal.web.fetch"));
  auto result = call({{"query", {"Read, FILE  read"}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["summary"], "Searched visible capabilities.");
  EXPECT_EQ((*result)["ok"], true);
  const auto& output = (*result)["output"];
  // The echoed pieces keep their case and the repeated word; folding to distinct terms affects
  // matching only.
  EXPECT_EQ(output["query"], (nlohmann::json{"Read", "FILE", "read"}));
  ASSERT_EQ(output["capabilities"].size(), 1u);
  EXPECT_EQ(output["capabilities"][0]["id"], "internal.files.read_file");
  // An ordinary tool is not called by its own name: the answer names invoke_tool and gives the id
  // to pass to it. System tools get a different form, checked in the ordering test.
  EXPECT_EQ(output["capabilities"][0]["invocation"],
            (nlohmann::json{{"nativeTool", "invoke_tool"}, {"capabilityId", "internal.files.read_file"}}));
  EXPECT_TRUE(output["nextCursor"].is_null());
}

TEST_F(CapabilitySearchTest, RefusedQueriesAndCursors) {
  offer(internal_tool("internal.files.read_file"));
  struct Case {
    nlohmann::json arguments;
    std::string error;
  };
  const std::string expired = "Capability search cursor expired or invalid; restart the query";
  // In the first row the query is a bare string instead of an array, and in the second it splits
  // into no pieces. The cursor "x" has no colon, and "abc:0" has a valid offset behind a
  // fingerprint that does not belong to this search.
  const Case cases[] = {
      {{{"query", "read"}}, "internal.capabilities_search requires a non-empty query."},
      {{{"query", {" , "}}}, "internal.capabilities_search requires a non-empty query."},
      {{{"query", {"read"}}, {"cursor", "x"}}, expired},
      {{{"query", {"read"}}, {"cursor", "abc:0"}}, expired},
  };
  for (const auto& c : cases) {
    auto result = call(c.arguments);
    ASSERT_FALSE(result.has_value()) << c.arguments.dump();
    EXPECT_EQ(result.error(), c.error) << c.arguments.dump();
  }
  // A cursor that is not a string is no cursor.
  EXPECT_TRUE(call({{"query", {"read"}}, {"cursor", 7}}).has_value());

  OrchestratorRun bare;
  // Called directly, the search words its errors differently from the tool call above, so the two
  // sets of texts must be kept apart.
  EXPECT_EQ(search_capabilities(bare, {"read"}, std::nullopt).error(), "Tool catalog unavailable");
  EXPECT_EQ(search_capabilities(run_, {"  "}, std::nullopt).error(), "Capability search requires a non-empty query");
}

TEST_F(CapabilitySearchTest, TwentyFiveHitsPageAsTenTenAndFive) {
  // The two-digit suffix makes id order equal to number order, from n00 to n24.
  for (int i = 0; i < 25; ++i) offer(internal_tool(fmt::format("internal.note.n{:02}", i)));
  std::vector<std::size_t> sizes;
  std::vector<std::string> cursors;
  std::optional<std::string> cursor;
  // Three pages are expected; the limit of four stops a cursor that never ends from hanging the
  // test and lets it show up as an extra size instead.
  for (int page = 0; page < 4; ++page) {
    auto found = search_capabilities(run_, {"note"}, cursor);
    ASSERT_TRUE(found.has_value()) << found.error();
    sizes.push_back(found->capabilities.size());
    if (!found->next_cursor) break;
    cursors.push_back(*found->next_cursor);
    cursor = found->next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  ASSERT_EQ(cursors.size(), 2u);
  // A cursor ends in the offset of the next page: 10 after the first page and 20 after the second.
  // The third page holds the last five hits and returns no cursor.
  EXPECT_TRUE(cursors[0].ends_with(":10"));
  EXPECT_TRUE(cursors[1].ends_with(":20"));
  // The part before the colon is 64 characters long and is reused below with other offsets, so
  // only the offset decides each case.
  const auto fingerprint = cursors[0].substr(0, cursors[0].find(':'));
  EXPECT_EQ(fingerprint.size(), 64u);

  struct Case {
    std::string offset;
    bool valid;
  };
  // An offset equal to the 25 hits is still accepted, while 26 lies past the end. A leading plus
  // and zeros are allowed, so "+010" is read as a number, but a minus sign or trailing letters are
  // refused.
  const Case cases[] = {{"25", true}, {"+010", true}, {"26", false}, {"", false},
                        {"+", false}, {"-1", false},  {"1a", false}};
  for (const auto& c : cases) {
    auto found = search_capabilities(run_, {"note"}, fingerprint + ":" + c.offset);
    EXPECT_EQ(found.has_value(), c.valid) << c.offset;
  }
  // A new matching tool expires the cursor; one the query misses does not.
  offer(internal_tool("internal.other.tool"));
  EXPECT_TRUE(search_capabilities(run_, {"note"}, cursors[0]).has_value());
  offer(internal_tool("internal.note.extra"));
  EXPECT_FALSE(search_capabilities(run_, {"note"}, cursors[0]).has_value());
}

TEST_F(CapabilitySearchTest, ScoresOrderHitsThenIdsAndSystemToolsCallDirectly) {
  // This id holds only "read"; the term "file" is found in the description, so both fields take
  // part in matching.
  auto system = internal_tool("internal.read_skill");
  system.kind = tools::ToolKind::System;
  system.description = "Read a file of a skill";
  offer(internal_tool("internal.zeta.file_read"));  // both terms
  offer(internal_tool("internal.files.search"));    // "file" only
  offer(system);
  auto found = search_capabilities(run_, {"file", "READ"}, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->capabilities.size(), 3u);
  // The first two entries match both terms, and the tie is settled by id, with "read_skill" before
  // "zeta". internal.files.search comes last although its id sorts first, because it matches one
  // term.
  EXPECT_EQ(found->capabilities[0]["id"], "internal.read_skill");
  EXPECT_EQ(found->capabilities[1]["id"], "internal.zeta.file_read");
  EXPECT_EQ(found->capabilities[2]["id"], "internal.files.search");
  // A system tool is offered under its own native name, with the dots of the id turned into
  // underscores and no capabilityId.
  EXPECT_EQ(found->capabilities[0]["invocation"], (nlohmann::json{{"nativeTool", "internal_read_skill"}}));
}

TEST_F(CapabilitySearchTest, AnEntryWithAnUnreadableSchemaIsSkipped) {
  auto broken = internal_tool("internal.files.broken");
  // The properties value is a string where a schema needs an object. The id still matches "files",
  // so the entry is left out because of its schema and not for want of a match.
  broken.input_schema = {{"type", "object"}, {"properties", "not an object"}};
  offer(broken);
  offer(internal_tool("internal.files.read_file"));
  auto found = search_capabilities(run_, {"files"}, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->capabilities.size(), 1u);
  EXPECT_EQ(found->capabilities[0]["id"], "internal.files.read_file");
}

}  // namespace
}  // namespace morvane::orchestrator
