/*
 * Checks the rules for process boards, the texts and names derived from them, and the JSON form of
 * a node run. Small helpers put boards together as JSON text, and board_of parses that text with
 * the production codec, so a test board takes the same form as a stored one. The validation test
 * is a table of boards with the one message each must give.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/board_checks.hpp"
#include "process/process_library.hpp"
#include "process/process_run_records.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process {
namespace {


using records::ProcessBoardSnapshot;

// A text that does not parse fails the test with its source and error, then yields an empty board
// so that the remaining cases still run.
ProcessBoardSnapshot board_of(const std::string& text) {
  auto board = json::from_json_text<ProcessBoardSnapshot>(text);
  EXPECT_TRUE(board) << text << ": " << board.error();
  return board.value_or(ProcessBoardSnapshot{});
}

// Two array elements with a comma between them but none at the end; board() adds the next comma.
constexpr const char* kTerminals =
    R"({"id":"terminal-start","type":"terminal","label":"Start","x":0,"y":0},)"
    R"({"id":"terminal-stop","type":"terminal","label":"Stop","x":9,"y":0})";
constexpr const char* kFilters = R"("mcpConfig":{"mode":"blacklist"},"a2aConfig":{"mode":"blacklist"})";

// The id serves as the label too, which is why messages can name a node as 'A'. The settings are
// raw JSON members without a leading comma.
std::string node(const std::string& id, const std::string& type, const std::string& settings = "") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","label":")" + id + R"(","x":0,"y":0)" +
         (settings.empty() ? "" : "," + settings) + "}";
}

// The extra text lands inside processSettings behind the filters, so it must begin with its own
// comma.
std::string process(const std::string& id, const std::string& extra = "") {
  return node(id, "process", R"("processSettings":{"description":"d",)" + std::string(kFilters) + extra + "}");
}

// The label is raw JSON: either null or a string that brings its own quotes.
std::string edge(const std::string& id, const std::string& from, const std::string& to,
                 const std::string& anchor = "out", const std::string& label = "null") {
  return R"({"id":")" + id + R"(","from":")" + from + R"(","to":")" + to + R"(","fromAnchor":")" + anchor +
         R"(","toAnchor":"in","label":)" + label + "}";
}

// Without terminals the node list starts empty, which allows a test to leave them out or supply
// its own.
std::string board(const std::vector<std::string>& nodes, const std::vector<std::string>& edges,
                  bool terminals = true) {
  std::string text = R"({"nodes":[)" + std::string(terminals ? kTerminals : "");
  // Only the first element directly after the bracket goes without a comma. With terminals the
  // text already ends in a brace, so each node gets one.
  for (const auto& n : nodes) text += (text.back() == '[' ? "" : ",") + n;
  text += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i) text += (i ? "," : "") + edges[i];
  return text + "]}";
}

TEST(BoardChecks, ValidationReportsTheFirstFault) {
  const std::string decision = node("D", "decision", R"("decisionSettings":{"humanApproval":true})");
  struct Case {
    std::string board;
    std::string message;  // empty: valid
  };
  // Some cases fix the order of checks: the empty whitelist is reported although that board has no
  // terminals either. Others fix how values are compared: a whitelist holding one blank counts as
  // empty, and " Customer  Name" equals "customer name" once outer blanks, double blanks and case
  // are evened out. A payload need not be an object, since 42 passes. A loop through A and B is
  // refused, while one through A and D passes because D is a decision.
  const std::vector<Case> cases = {
      {board({}, {edge("e", "terminal-start", "terminal-stop")}), ""},
      {board({}, {}, false), "Processes must contain Start and Stop terminals"},
      {board({process("A", R"(,"skillConfig":{"mode":"whitelist","items":[" "]})")}, {}, false),
       "Process node 'A' has an empty skill whitelist; select at least one capability or use an empty blacklist "
       "for 'All available'."},
      {board({process("A", R"(,"skillConfig":{"mode":" WhiteList ","items":["x"]})")}, {}), ""},
      {board({}, {edge("e", "terminal-start", "nowhere")}), "Process contains dangling edges"},
      {board({node("terminal-start", "terminal",
                   R"("startSettings":{"inputs":[["a"," Customer  Name","text",false],["b","customer name","text",false]]})"),
              node("terminal-stop", "terminal")},
             {}, false),
       "Start node has duplicate input names after normalization."},
      {board({process("A", R"(,"inputs":[["i","terminal-stop","x"]])")}, {}),
       "Process input 'i' references a node without outputs"},
      {board({process("A", R"(,"inputs":[["i","D","__decision_reason__"]])"), decision},
             {edge("y", "D", "A"), edge("n", "D", "A", "no")}),
       ""},
      {board({process("A", R"(,"outputs":[["o1","Result","text",false],["o2","result","text",false]])")}, {}),
       "Process node 'A' has duplicate output names after normalization."},
      {board({decision}, {edge("a", "D", "terminal-stop", ""), edge("b", "D", "terminal-stop", "")}),
       "Decision branches must use distinct outgoing anchors"},
      {board({decision}, {}), "Decision node 'D' must have outgoing branches"},
      {board({node("S", "sub_process", R"("subProcessSettings":{"processId":"p","payloadJson":"{"})")}, {}),
       "Sub-process node 'S' has invalid payload JSON: unterminated object at line 1 column 2"},
      {board({node("S", "sub_process", R"("subProcessSettings":{"processId":"p","payloadJson":" 42 "})")}, {}), ""},
      {board({process("A"), process("B")}, {edge("ab", "A", "B"), edge("ba", "B", "A")}),
       "Process contains a cycle without a decision-controlled exit"},
      {board({process("A")}, {edge("aa", "A", "A")}), "Process contains a cycle without a decision-controlled exit"},
      {board({process("A"), decision}, {edge("ad", "A", "D"), edge("da", "D", "A")}), ""},
  };
  for (const auto& c : cases) {
    auto failure = validate_process_board(board_of(c.board));
    // No failure and an expected empty message compare equal, so valid boards need no branch of
    // their own.
    EXPECT_EQ(failure.value_or(""), c.message) << c.board;
  }
}

TEST(BoardChecks, BranchesPreviewAndVersionNames) {
  // The targets x and y are not on the board: the branch check looks at the edges that leave D and
  // only reports where they lead.
  const auto with_labels = board_of(board({node("D", "decision")}, {edge("a", "D", "x", "yes", R"("  ")"),
                                                                    edge("b", "D", "y", "no", R"(" No ")")}));
  auto branches = check_decision_branch_anchors(with_labels, "D");
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 2u);
  // A blank label falls back to the anchor, here yes. A label with text is kept as written,
  // including its outer blanks.
  EXPECT_EQ((*branches)[0].label, "yes");
  EXPECT_EQ((*branches)[1].label, " No ");
  EXPECT_EQ((*branches)[1].target_node_id, "y");

  EXPECT_EQ(process_preview_text(board_of(board({}, {}))), "Empty process board");
  // The terminals are on this board but do not count as blocks, while the edge into Stop does
  // count as a link.
  EXPECT_EQ(process_preview_text(board_of(board({process("A")}, {edge("e", "A", "terminal-stop")}))),
            "1 block - 1 link");
  EXPECT_EQ(process_preview_text(board_of(board({process("A"), process("B")}, {}))), "2 blocks - 0 links");

  // A name already holding another board is lengthened; the same board keeps its name.
  std::map<std::string, std::string> rows = {{"abcdef0", "other"}, {"abcdef01", "mine"}};
  // An empty optional means the name is free. The error side is for a lookup that fails, which
  // this one never does.
  const auto stored = [&](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
    auto it = rows.find(name);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  };
  // Names start at seven characters and grow by one. abcdef0 holds another board, and abcdef01
  // already holds this one, so it is reused.
  EXPECT_EQ(version_name_for("abcdef0123", "mine", stored), "abcdef01");
  // For a new board both stored names are taken, so the name grows to nine characters. In the next
  // line seven are enough, as 1234567 is free.
  EXPECT_EQ(version_name_for("abcdef0123", "new", stored), "abcdef012");
  EXPECT_EQ(version_name_for("1234567890", "new", stored), "1234567");
}

TEST(ProcessRunRecords, NodeRunWithoutUsageOrAgentRun) {
  // Fields not named here keep their defaults, such as attempt 1 and zero token counts.
  ProcessNodeRunRecord node_run{.id = "n1", .run_id = "r", .node_id = "A", .node_label = "A", .status = "running",
                                .started_at = "s"};
  // The whole text is compared, so the order of the keys counts, and absent values must appear as
  // null instead of being left out.
  EXPECT_EQ(json::to_json_text(node_run),
            R"({"id":"n1","runId":"r","nodeId":"A","nodeLabel":"A","attempt":1,"status":"running","rawResponse":null,)"
            R"("inputJson":null,"outputJson":null,"branchEdgeId":null,"note":null,"invalidatedAt":null,)"
            R"("invalidationReason":null,"startedAt":"s","finishedAt":null,"usage":{"outputTokens":0,)"
            R"("reasoningTokens":0,"cacheWriteTokens":0,"cacheReadTokens":0,"nonCacheInputTokens":0},)"
            R"("orchestrationRun":null,"orchestrationSteps":[]})");
}

}  // namespace
}  // namespace morvane::process
