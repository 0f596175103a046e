/*
 * Checks the process tools as an agent would call them, with JSON arguments: searching drafts,
 * validating a board's filter modes, and naming the grants a board would add. Small builders put
 * boards together as JSON, which is then either read into records or passed on as tool arguments.
 * Most tests run a table of cases and name the current one in the failure output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_db_fixture.hpp"
#include "process/process_board_grants.hpp"
#include "process/process_library.hpp"
#include "process/process_tools.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process::process_tools_test {
namespace {

using nlohmann::json;

json terminal(const std::string& id) { return {{"id", id}, {"type", "terminal"}, {"label", id}, {"x", 0}, {"y", 0}}; }

// The settings replace whole keys of the base and are not merged into them: giving mcpConfig drops
// the default mcpConfig entirely. Null is skipped because update() throws on anything but an
// object, and a caller writing {} passes null. A decision node gets processSettings as well, which
// the filter mode test depends on.
json step(const std::string& id, const json& settings = json::object(), const std::string& type = "process") {
  json base = {{"description", "Do " + id}, {"mcpConfig", {{"mode", "blacklist"}}}, {"a2aConfig", {{"mode", "blacklist"}}}};
  if (!settings.is_null()) base.update(settings);
  json node = {{"id", id}, {"type", type}, {"label", id}, {"x", 0}, {"y", 0}, {"processSettings", base}};
  if (type == "decision") node["decisionSettings"] = {{"humanApproval", true}};
  return node;
}

json edge(const std::string& id, const std::string& from, const std::string& to, std::optional<std::string> label = {}) {
  json e = {{"id", id}, {"from", from}, {"to", to}, {"fromAnchor", "out"}, {"toAnchor", "in"}};
  if (label) e["label"] = *label;
  return e;
}

// Start, the steps in a line, Stop.
json line_board(const std::vector<json>& steps) {
  json nodes = json::array({terminal("terminal-start")});
  json edges = json::array();
  std::string last = "terminal-start";
  for (const auto& s : steps) {
    nodes.push_back(s);
    // The id comes from the number of edges so far, so ids do not repeat. One step "s" gives e0
    // from Start to "s" and e1 from "s" to Stop; no steps give the single edge e0 from Start to
    // Stop.
    edges.push_back(edge("e" + std::to_string(edges.size()), last, s["id"]));
    last = s["id"];
  }
  nodes.push_back(terminal("terminal-stop"));
  edges.push_back(edge("e" + std::to_string(edges.size()), last, "terminal-stop"));
  return {{"nodes", nodes}, {"edges", edges}};
}

// A board that does not convert fails the test but yields an empty board, so the remaining checks
// still run.
records::ProcessBoardSnapshot board_of(const json& value) {
  auto board = morvane::json::from_json_value<records::ProcessBoardSnapshot>(value);
  EXPECT_TRUE(board) << board.error();
  return board.value_or(records::ProcessBoardSnapshot{});
}

using ProcessToolsTest = file_access::testing::FileAccessDbTest;

// Drafts are stored through the library's own create operation, so the tools read them as they
// would any created draft. The id is empty when that fails.
std::string make(const db::DbHandle& db, const std::string& title, const json& board) {
  auto draft = create_process_draft_op(db, {.id = std::nullopt, .group_id = std::nullopt, .title = title,
                                            .snapshot = board_of(board)});
  EXPECT_TRUE(draft) << draft.error();
  return draft ? draft->id : "";
}

// Words are split, folded and counted without overlap; equal scores sort by
// title bytes; the limit is held to 1..50.
TEST_F(ProcessToolsTest, SearchScoresCountsAndOrdersHits) {
  // The titles are chosen for their scores: "aaaaa" holds "aa" twice without overlap, the next two
  // hold it once and tie, and "Gate keeper" does not hold it.
  make(db(), "aaaaa", line_board({}));
  make(db(), "alpha aa", line_board({}));
  make(db(), "Zeta aa", line_board({}));
  make(db(), "Gate keeper", line_board({step("s", {}, "decision")}));
  struct Case {
    json arguments;
    std::vector<std::string> titles;
    json query;
    int limit;
  };
  // In the first case the tie puts "Zeta aa" before "alpha aa", because a capital Z is a smaller
  // byte than a small a. In the second, "aa,zeta" splits into two words, both found in "Zeta aa",
  // which lifts it above "aaaaa", and the limit of 500 is cut to 50. "decision" appears in no
  // title, so that hit comes from the board itself.
  const std::vector<Case> cases = {
      {{{"words", {"AA"}}}, {"aaaaa", "Zeta aa", "alpha aa"}, {"aa"}, 10},
      {{{"words", {"aa,zeta"}}, {"maxResults", 500}}, {"Zeta aa", "aaaaa", "alpha aa"}, {"aa", "zeta"}, 50},
      {{{"words", {"decision"}}, {"maxResults", 1}}, {"Gate keeper"}, {"decision"}, 1},
      {{{"words", {"nothing"}}}, {}, {"nothing"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto found = search_processes_tool(db(), c.arguments);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["query"], c.query);
    EXPECT_EQ((*found)["maxResults"], c.limit);
    std::vector<std::string> titles;
    for (const auto& hit : (*found)["results"]) titles.push_back(hit["title"]);
    EXPECT_EQ(titles, c.titles);
  }
  // "aa" twice in "aaaaa " plus the matched word.
  EXPECT_EQ((*search_processes_tool(db(), {{"words", {"aa"}}}))["results"][0]["score"], 3);
  EXPECT_EQ(search_processes_tool(db(), {{"words", "aa"}}).has_value(), false) << "words must be an array";
}

TEST(ProcessToolBoardCheck, FilterModesAreWrittenExactly) {
  // Only the capital letter is wrong here, so a check that ignored case would let it pass.
  const json bad = {{"mode", "Whitelist"}, {"items", {"x"}}};
  struct Case {
    const char* name;
    json board;
    std::optional<std::string> message;
  };
  // One message is given for each board, for the first problem found: mcpConfig comes before
  // skillConfig and "n1" before "n2". The last board lacks both terminals and has a bad mode too,
  // and the missing terminals are reported.
  const std::vector<Case> cases = {
      {"lower case passes", line_board({step("n1")}), std::nullopt},
      {"capital W", line_board({step("n1", {{"mcpConfig", bad}})}),
       "Node 'n1' mcpConfig.mode must be 'whitelist' or 'blacklist', got 'Whitelist'."},
      {"a decision node carrying agent settings", line_board({step("d1", {{"skillConfig", {{"mode", "all"}}}}, "decision")}),
       "Node 'd1' skillConfig.mode must be 'whitelist' or 'blacklist', got 'all'."},
      {"the first bad mode of the first node",
       line_board({step("n1", {{"mcpConfig", bad}, {"skillConfig", {{"mode", " Blacklist "}}}}), step("n2", {{"mcpConfig", bad}})}),
       "Node 'n1' mcpConfig.mode must be 'whitelist' or 'blacklist', got 'Whitelist'."},
      {"the publishing check first", json{{"nodes", {step("n1", {{"mcpConfig", bad}})}}, {"edges", json::array()}},
       "Processes must contain Start and Stop terminals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No message means the board passed. The mode must survive the reading into records unchanged,
    // since the message quotes it as it was written.
    EXPECT_EQ(validate_board_and_filter_modes(board_of(c.board)), c.message);
  }
}

// Grants are compared node by node with the stored draft; the note names
// every addition.
TEST_F(ProcessToolsTest, BoardGrantsBeyondTheStoredDraftAreNamed) {
  // The two entries differ only in their access, so a widening is the sole difference the
  // comparison can find between them.
  const json folder = {{"id", "f1"}, {"path", "/srv/data"}, {"kind", "folder"}, {"access", "read_only"}};
  json full = folder;
  full["access"] = "full";
  const auto access = [](const json& entry) { return json{{"version", 1}, {"entries", {entry}}}; };
  // This draft is what updates are measured against: "n1" may read one folder and write files
  // without asking.
  const std::string stored = make(db(), "Stored",
                                  line_board({step("n1", {{"fileAccess", access(folder)},
                                                          {"autoAllowWriteIds", {"internal.workspace.write_file"}}})}));
  const auto update = [&](const json& board) {
    return json{{"processId", stored}, {"title", "T"}, {"snapshot", board}};
  };
  struct Case {
    const char* name;
    std::string tool;
    json arguments;
    std::optional<std::string> note;
  };
  // A create names no stored process, so each grant it carries is an addition. Widening the folder
  // to full access is named, while the write id dropped in the same update is not, as only
  // additions count. Moving the folder to "n2" makes it new again, because what "n1" holds does
  // not carry over to another node.
  const std::vector<Case> cases = {
      {"a create without grants", "internal.processes.create", {{"title", "T"}, {"snapshot", line_board({step("n1")})}},
       std::nullopt},
      {"a create with a write id", "internal.processes.create",
       {{"title", "T"}, {"snapshot", line_board({step("n1", {{"autoAllowWriteIds", {"mcp:x"}}})})}},
       "The board grants what the stored process does not: auto-allowed write id 'mcp:x'."},
      {"an update keeping the grants", "internal.processes.update",
       update(line_board({step("n1", {{"fileAccess", access(folder)}, {"autoAllowWriteIds", {"internal.workspace.write_file"}}})})),
       std::nullopt},
      {"an update widening the access", "internal.processes.update",
       update(line_board({step("n1", {{"fileAccess", access(full)}})})),
       "The board grants what the stored process does not: folder '/srv/data' with full access."},
      {"the same grants on another node", "internal.processes.update",
       update(line_board({step("n2", {{"fileAccess", access(folder)}, {"autoAllowDestructiveIds", {"d"}}})})),
       "The board grants what the stored process does not: folder '/srv/data' with read_only access, "
       "auto-allowed destructive id 'd'."},
      {"a board the tool refuses to read", "internal.processes.create", {{"title", "T"}, {"snapshot", "text"}},
       std::nullopt},
      {"another tool", "internal.processes.run", {{"processId", stored}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No note covers several cases: nothing was added, the board cannot be read, or the tool
    // carries no board.
    EXPECT_EQ(added_board_grants(db(), c.tool, c.arguments), c.note);
  }
}

}  // namespace
}  // namespace morvane::process::process_tools_test
