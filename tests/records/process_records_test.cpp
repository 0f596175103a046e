/*
 * Pins how process records are read from JSON and written back: boards, edges, node settings,
 * checkpoints, gate columns, run inputs and edit commands. Most tests pass a table of rows to
 * check_value_cases, which parses each row, reads it into the record type and compares the text
 * written back or the error. Types that are only read go through check_input_cases, where a lambda
 * turns the record into a short string. Both helpers compare whole strings, so key order, null
 * fields and error wording are part of the contract. The column readers take text directly, and
 * their errors end in a line and column.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/process/process.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"

namespace morvane::records {
namespace {

// One table row. A row given as a pair of strings leaves reads at true and so expects success;
// fails() builds the other kind.
struct Case {
  std::string input;     // JSON text, parsed before reading unless the test reads text
  std::string expected;  // the written form, or the reader's error
  bool reads = true;
};

// Reads each case from a parsed value and checks the written text or the error.
template <class T>
void check_value_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The text becomes a JSON value before the reader sees it, so errors here carry no line or
    // column, and a repeated key would already have been merged. The rows must be well-formed
    // JSON, because parse throws on anything else.
    auto record = json::from_json_value<T>(nlohmann::json::parse(c.input));
    if (c.reads) {
      // The message is built only when the assertion fails, so error() is not asked of a record
      // that was read. A failure returns from this helper and skips the rest of the table, but the
      // calling test goes on with its next table.
      ASSERT_TRUE(record) << c.input << ": " << record.error();
      EXPECT_EQ(json::to_json_text(*record), c.expected) << c.input;
    } else {
      ASSERT_FALSE(record) << c.input;
      EXPECT_EQ(record.error(), c.expected) << c.input;
    }
  }
}

// Marks the row as a refusal, which sends it to the error comparison in the helpers.
Case fails(std::string input, std::string error) { return Case{std::move(input), std::move(error), false}; }

// Both keys are written even when their lists are empty, so each way of giving an empty board ends
// in this one text.
constexpr const char* kEmptyBoard = R"({"nodes":[],"edges":[]})";

// A board may come as an object or as an array of its fields in order. Unknown keys such as title
// are dropped, and a missing list counts as empty, but a null list is refused.
TEST(ProcessBoard, ReadsBothFormsAndRefusesBadNodes) {
  // The width key is not a field of the node record: the row that uses this node reads, and its
  // written form has no width.
  const std::string node = R"({"id":"n","type":"process","label":"N","x":-40,"y":0,"width":300})";
  // In array form a node with five elements is refused, while one with eight reads and gets a null
  // startSettings, so the last element alone may be left out there. In object form all four
  // settings may be absent. Coordinates must be integers as parsed: 10.0 and 1e2 are whole numbers
  // but parse as floating point, and the error shows the second as 100.0.
  check_value_cases<ProcessBoardSnapshot>({
      {"{}", kEmptyBoard},
      {"[]", kEmptyBoard},
      {R"({"nodes":[],"title":"t"})", kEmptyBoard},
      {R"({"nodes":[)" + node + "]}",
       R"({"nodes":[{"id":"n","type":"process","label":"N","x":-40,"y":0,"processSettings":null,)"
       R"("decisionSettings":null,"subProcessSettings":null,"startSettings":null}],"edges":[]})"},
      {R"([[["n","t","l",1,2,null,null,null]]])",
       R"({"nodes":[{"id":"n","type":"t","label":"l","x":1,"y":2,"processSettings":null,)"
       R"("decisionSettings":null,"subProcessSettings":null,"startSettings":null}],"edges":[]})"},
      fails(R"({"nodes":null})", "invalid type: null, expected a sequence"),
      fails(R"([[],[],[]])", "invalid length 3, expected fewer elements in array"),
      fails(R"("board")", "invalid type: string \"board\", expected struct ProcessBoardSnapshot"),
      fails(R"({"nodes":[["n","t","l",1,2]]})", "invalid length 5, expected struct FlowNodeRecord with 9 elements"),
      fails(R"({"nodes":[{"id":"n","type":"t","label":"l","x":10.0,"y":0}]})",
            "invalid type: floating point `10.0`, expected i64"),
      fails(R"({"nodes":[{"id":"n","type":"t","label":"l","x":1e2,"y":0}]})",
            "invalid type: floating point `100.0`, expected i64"),
      fails(R"({"nodes":[{"id":"n","type":"t","label":"l"}]})", "missing field `x`"),
      fails(R"({"nodes":[{"id":"n","type":"t","x":1,"y":1}]})", "missing field `label`"),
      fails(R"({"nodes":[7]})", "invalid type: integer `7`, expected struct FlowNodeRecord"),
  });
}

// Builds the same board on every call with the same edge id, so a test can compare a board read
// back with a freshly built one.
ProcessBoardSnapshot start_stop_board(std::string edge_id) {
  ProcessBoardSnapshot board;
  // The settings of both nodes stay unset and are written as null, which still adds to the length
  // and digest pinned below.
  board.nodes.push_back(FlowNodeRecord{.id = kStartNodeId, .type = "terminal", .label = "Start", .x = 0, .y = 0});
  board.nodes.push_back(FlowNodeRecord{.id = kStopNodeId, .type = "terminal", .label = "Stop", .x = 200, .y = 0});
  // The ends reuse the node id constants, so changing either constant changes the text in two
  // places and with it the digest.
  board.edges.push_back(FlowEdgeRecord{.id = std::move(edge_id),
                                       .from = kStartNodeId,
                                       .to = kStopNodeId,
                                       .from_anchor = "out",
                                       .to_anchor = "in"});
  return board;
}

// Guards the exact bytes of a written board. A new field, another key order or a different default
// would change the digest.
TEST(ProcessBoard, TextOfTheSmallestBoardIsStable) {
  // The library names versions after this text's digest.
  const std::string text = json::to_json_text(start_stop_board("e1"));
  // Checked before the digest because it says more on failure: a different length means text was
  // added or lost, while an equal length with another digest means characters were changed or
  // moved.
  EXPECT_EQ(text.size(), 454u);
  // Only the first seven hex digits are compared.
  EXPECT_EQ(sha256_hex(text).substr(0, 7), "5cef364");
  // Reading the text back must give an equal board, so nothing the writer puts out is lost by the
  // reader.
  auto back = json::from_json_text<ProcessBoardSnapshot>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, start_stop_board("e1"));
  // The value tree orders keys by bytes.
  EXPECT_TRUE(json::to_json_value(*back).dump().starts_with(R"({"edges":[{"from":"terminal-start","fromAnchor")"));
}

// Optional keys behave differently in the two forms: an object may leave them out, while an array
// may stop early only where the record allows it.
TEST(FlowEdgeAndField, RequiredKeysAndPositionalLengths) {
  // An edge without a label is written with a null one, and an empty label stays an empty string,
  // so the two remain distinct. The array form needs all six elements, label included. Keys match
  // by exact case, so From does not stand in for from.
  check_value_cases<FlowEdgeRecord>({
      {R"({"id":"e","from":"a","to":"b","fromAnchor":"o","toAnchor":"i"})",
       R"({"id":"e","from":"a","to":"b","fromAnchor":"o","toAnchor":"i","label":null})"},
      {R"(["e","a","b","o","i",""])", R"({"id":"e","from":"a","to":"b","fromAnchor":"o","toAnchor":"i","label":""})"},
      fails(R"(["e","a","b","o","i"])", "invalid length 5, expected struct FlowEdgeRecord with 6 elements"),
      fails(R"({"id":"e","From":"a","to":"b","fromAnchor":"o","toAnchor":"i"})", "missing field `from`"),
      fails(R"({"id":"e","from":"a","to":"b","toAnchor":"i"})", "missing field `fromAnchor`"),
      fails(R"({"id":1,"from":"a","to":"b","fromAnchor":"o","toAnchor":"i"})",
            "invalid type: integer `1`, expected a string"),
  });
  // An absent required key means true, as the first row shows. The child in the second row is
  // given as five of seven elements with required set to false, and its description and children
  // are filled in. A description may be absent but not null, and an error inside a child is
  // reported without naming the parent.
  check_value_cases<IoFieldRecord>({
      {R"({"id":"f","name":"F","dataType":"text","isArray":false})",
       R"({"id":"f","name":"F","dataType":"text","isArray":false,"required":true,"description":"","children":[]})"},
      {R"({"id":"f","name":"F","dataType":"object","isArray":true,"children":[["c","C","number",false,false]]})",
       R"({"id":"f","name":"F","dataType":"object","isArray":true,"required":true,"description":"","children":)"
       R"([{"id":"c","name":"C","dataType":"number","isArray":false,"required":false,"description":"","children":[]}]})"},
      fails(R"({"id":"f","name":"F","dataType":"text"})", "missing field `isArray`"),
      fails(R"({"id":"f","name":"F","dataType":"text","isArray":false,"description":null})",
            "invalid type: null, expected a string"),
      fails(R"(["f","F","text"])", "invalid length 3, expected struct IoFieldRecord with 7 elements"),
      fails(R"({"id":"f","name":"F","dataType":"object","isArray":false,"children":[{"name":"x"}]})",
            "missing field `id`"),
  });
  // The first three elements are enough; name, description and required then take their defaults.
  // With two, the count of elements found is reported against the full six.
  check_value_cases<ProcessInputRefRecord>({
      {R"(["i","n","o"])",
       R"({"id":"i","sourceNodeId":"n","sourceOutputId":"o","name":"","description":"","required":true})"},
      fails(R"(["i","n"])", "invalid length 2, expected struct ProcessInputRefRecord with 6 elements"),
      fails(R"({"id":"i","sourceNodeId":"n","sourceOutputId":"o","name":null})",
            "invalid type: null, expected a string"),
  });
}

// Reading also settles the record: the context mode is worked out, a blank endpoint id becomes
// null and missing lists are filled in. What is written is the settled form, so a stored text may
// differ from the one that was read.
TEST(ProcessNodeSettings, SettleOnReadAndWriteTheSettledForm) {
  // Enough keys for an object to be read; the rows below add one or two more to it.
  const std::string base = R"("description":"d","mcpConfig":{"mode":"blacklist"},"a2aConfig":{"mode":"blacklist"})";
  // The end of the written form shared by the rows that read with this base. It shows what is
  // filled in: empty item lists, and a blacklist skillConfig although the input names none.
  const std::string tail =
      R"("description":"d","modelEndpointId":null,"mcpConfig":{"mode":"blacklist","items":[]},)"
      R"("a2aConfig":{"mode":"blacklist","items":[]},"skillConfig":{"mode":"blacklist","items":[]},)"
      R"("autoAllowWriteIds":[],"autoAllowDestructiveIds":[]})";
  // Leaves out name, description and required, so the written counterpart below must show their
  // defaults.
  const std::string ref = R"({"id":"i","sourceNodeId":"terminal-start","sourceOutputId":"f"})";
  const std::string written_ref =
      R"({"id":"i","sourceNodeId":"terminal-start","sourceOutputId":"f","name":"","description":"","required":true})";
  // With contextMode absent or null, the mode follows the inputs: none for an empty list, inputs
  // when there is at least one. An explicit all is kept even without inputs. Errors about the
  // shape name the raw struct, because that is what the reader fills first. The length in an error
  // is the position of the first element that could not be filled: three elements give length 4,
  // since outputs takes its default and description at index 4 has none.
  check_value_cases<ProcessNodeSettingsRecord>({
      {"{" + base + "}", R"({"inputs":[],"contextMode":"none","outputs":[],)" + tail},
      {"{" + base + R"(,"inputs":[)" + ref + "]}",
       R"({"inputs":[)" + written_ref + R"(],"contextMode":"inputs","outputs":[],)" + tail},
      {"{" + base + R"(,"contextMode":null,"inputs":[)" + ref + "]}",
       R"({"inputs":[)" + written_ref + R"(],"contextMode":"inputs","outputs":[],)" + tail},
      {"{" + base + R"(,"contextMode":"all","fileAccess":null})",
       R"({"inputs":[],"contextMode":"all","outputs":[],)" + tail},
      {R"([null,[],null,[],"d"," \u3000",{"mode":"blacklist"},{"mode":"blacklist"}])",
       R"({"inputs":[],"contextMode":"none","outputs":[],)" + tail},
      fails(R"([null,[],null,[],"d",null])",
            "invalid length 6, expected struct RawProcessNodeSettingsRecord with 11 elements"),
      fails(R"([null,[],null])", "invalid length 4, expected struct RawProcessNodeSettingsRecord with 11 elements"),
      fails(R"({"Description":"d","mcpConfig":{"mode":"m"}})", "missing field `description`"),
      fails("{" + base + R"(,"skillConfig":null})", "invalid type: null, expected struct AgentConfigRecord"),
      fails("{" + base + R"(,"fileAccess":{"version":2,"entries":[]}})",
            "Unsupported process file access version or more than 64 entries."),
      fails("{" + base + R"(,"contextMode":"All"})",
            "unknown variant `All`, expected one of `none`, `all`, `inputs`"),
      fails("7", "invalid type: integer `7`, expected struct RawProcessNodeSettingsRecord"),
  });
  // Surrounding blanks are cut from the endpoint id. The table above covers an id made of blanks
  // alone, including the wide space U+3000, which ends up as null.
  auto trimmed = json::from_json_value<ProcessNodeSettingsRecord>(
      nlohmann::json::parse("{" + base + R"(,"modelEndpointId":"  e1 "})"));
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(trimmed->model_endpoint_id, "e1");
}

TEST(NodeSettings, StartDecisionAndSubProcess) {
  // A start node has the inputs list as its one written key, and it defaults to empty in both
  // forms.
  check_value_cases<StartNodeSettingsRecord>({{"{}", R"({"inputs":[]})"}, {"[]", R"({"inputs":[]})"}});
  // humanApproval has no default and must be given. In the last row a single element leads to
  // length 3, because contextMode and description are filled in before the missing fourth element
  // is reached. The context mode follows the inputs here as it does for process nodes.
  check_value_cases<DecisionNodeSettingsRecord>({
      {R"({"humanApproval":false})", R"({"inputs":[],"contextMode":"none","description":"","humanApproval":false})"},
      {R"({"humanApproval":true,"inputs":[["i","n","o"]]})",
       R"({"inputs":[{"id":"i","sourceNodeId":"n","sourceOutputId":"o","name":"","description":"","required":true}],)"
       R"("contextMode":"inputs","description":"","humanApproval":true})"},
      fails("{}", "missing field `humanApproval`"),
      fails("[[]]", "invalid length 3, expected struct RawDecisionNodeSettingsRecord with 4 elements"),
  });
  // The payload is kept as plain text and is not parsed, so "not json" goes through unchanged. A
  // real JSON object in its place is refused, since a string is expected; an absent payload
  // becomes the text {}.
  check_value_cases<SubProcessNodeSettingsRecord>({
      {"{}", R"({"processId":"","payloadJson":"{}"})"},
      {R"({"payloadJson":"not json"})", R"({"processId":"","payloadJson":"not json"})"},
      fails(R"({"payloadJson":{}})", "invalid type: map, expected a string"),
  });
}

// Covers the stored column texts, where an empty column, a waiting gate and a gate resolution must
// be told apart.
TEST(ProcessRunState, CheckpointAndGateColumns) {
  auto empty = checkpoint_from_column(std::string_view("{}"));
  ASSERT_TRUE(empty) << empty.error();
  // All eight keys are written for an empty checkpoint, with null for the two single values and
  // empty containers for the rest.
  EXPECT_EQ(json::to_json_text(*empty),
            R"({"inheritedFileRestrictions":[],"qualityTrace":null,"qualityModelEndpointIdOverride":null,)"
            R"("messages":[],"artifacts":[],"outputsByNode":{},"completedNodeIds":[],"executionPath":[]})");
  // A null column and a column of nothing but whitespace both count as a fresh checkpoint rather
  // than an error.
  EXPECT_EQ(*checkpoint_from_column(std::nullopt), ProcessCheckpoint{});
  EXPECT_EQ(*checkpoint_from_column(std::string_view(" \n")), ProcessCheckpoint{});

  // Expected is either a piece of the written text or the whole error, depending on whether the
  // text can be read.
  struct TextCase {
    std::string text;
    std::string expected;
  };
  // Positions count characters from 1. In the last row the ninth element opens at column 30, one
  // more than the eight fields take, so reading stops there with trailing characters. An array
  // that ends early is accepted, as the row with two elements shows. An empty qualityTrace object
  // is not the same as null: it is written with both of its keys.
  const std::vector<TextCase> checkpoints = {
      {R"({"completedNodeIds":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"version":3,"executionPath":["a"]})", R"("executionPath":["a"]})"},
      {R"({"qualityTrace":{}})", R"("qualityTrace":{"stepId":null,"caseId":null},)"},
      {R"([[],null])", R"("qualityTrace":null,)"},
      {R"([[],null,null,[],[],{},[],[],[]])", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : checkpoints) {
    auto read = checkpoint_from_column(std::string_view(c.text));
    // The result picks the comparison, so rows carry no flag. A text that should fail but is read
    // still fails the test, because its written form does not contain the error message.
    if (read) EXPECT_NE(json::to_json_text(*read).find(c.expected), std::string::npos) << c.text;
    else EXPECT_EQ(read.error(), c.expected) << c.text;
  }

  // Three elements give length 4: branches at index 3 falls back to an empty list, and the note at
  // index 4 has no fallback in array form. In object form the note may be absent. Branches may be
  // absent too, but not null.
  check_value_cases<ManualGateCheckpointRecord>({
      {R"({"nodeId":"n","nodeLabel":"N"})", R"({"nodeId":"n","nodeLabel":"N","inputJson":null,"branches":[],"note":null})"},
      {R"(["n","N",null,[],null])", R"({"nodeId":"n","nodeLabel":"N","inputJson":null,"branches":[],"note":null})"},
      fails(R"(["n","N",null])", "invalid length 4, expected struct ManualGateCheckpointRecord with 5 elements"),
      fails(R"({"nodeId":"n","nodeLabel":"N","branches":null})", "invalid type: null, expected a sequence"),
      fails(R"({"nodeId":"n","nodeLabel":"N","branches":[{"edgeId":"e","label":"l"}]})",
            "missing field `targetNodeId`"),
  });
  // Note and input are optional on reading yet are written as null, so a stored resolution shows
  // all four keys.
  check_value_cases<StoredGateResolution>({
      {R"({"gateNodeId":"g","selectedEdgeId":"e"})",
       R"({"gateNodeId":"g","selectedEdgeId":"e","note":null,"inputJson":null})"},
  });

  // The branch is given as an array of edge id, label and target node id, which the check on
  // target_node_id below confirms.
  const std::string gate = R"({"nodeId":"n","nodeLabel":"N","inputJson":"{}","branches":[["e","yes","t"]],"note":null})";
  auto waiting = waiting_gate_from_column(std::string_view(gate));
  // Two layers are checked: the outer one says whether the column could be read, the inner one
  // whether it holds a waiting gate.
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->branches.at(0).target_node_id, "t");
  // These are not errors but columns with no waiting gate: blank text, an object with nothing but
  // nodeId, and a gate that has already been resolved.
  for (std::string other : {std::string("  "), std::string(R"({"nodeId":"n"})"),
                            std::string(R"({"gateNodeId":"g","selectedEdgeId":"e","note":null,"inputJson":null})")}) {
    auto none = waiting_gate_from_column(std::string_view(other));
    ASSERT_TRUE(none) << other;
    EXPECT_FALSE(*none) << other;
  }
  // A label and branches without a nodeId are reported as an error instead of passing for no gate.
  // The leading blank is counted, which puts the closing brace at column 32.
  auto broken = waiting_gate_from_column(std::string_view(R"( {"nodeLabel":"N","branches":[]})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "missing field `nodeId` at line 1 column 32");

  // The same gate text read above as waiting must not pass as a resolution, so a run cannot go on
  // from a gate nobody has answered.
  EXPECT_FALSE(gate_resolution_from_column(std::string_view(gate)));
  auto resolution = gate_resolution_from_column(std::string_view(R"({"gateNodeId":"g","selectedEdgeId":"e"})"));
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->selected_edge_id, "e");
}

// Inputs are only read; a case that reads is checked by a field it carries.
template <class T>
void check_input_cases(const std::vector<Case>& cases, auto&& shown) {
  for (const auto& c : cases) {
    auto record = json::from_json_value<T>(nlohmann::json::parse(c.input));
    if (c.reads) {
      ASSERT_TRUE(record) << c.input << ": " << record.error();
      EXPECT_EQ(shown(*record), c.expected) << c.input;
    } else {
      ASSERT_FALSE(record) << c.input;
      EXPECT_EQ(record.error(), c.expected) << c.input;
    }
  }
}

// For each input type this fixes which elements an array may leave out and whether null, absent
// and empty stay distinct.
TEST(ProcessInputs, LaunchInputsAndToolArguments) {
  // Three elements are enough here although the struct has five, and a sixth is refused. Unknown
  // keys such as extra are ignored. A null startInputValues counts as absent.
  check_input_cases<StartProcessRunInput>(
      {
          {R"(["w","p",null])", "p/-/-"},
          {R"({"workspaceThreadId":"w","processId":"p","startInputValues":[1,"a"],"extra":[1]})", "p/-/[1,\"a\"]"},
          {R"({"workspaceThreadId":"w","processId":"p","processVersion":"","startInputValues":null})", "p//-"},
          fails("{}", "missing field `workspaceThreadId`"),
          fails(R"(["w","p"])", "invalid length 2, expected struct StartProcessRunInput with 5 elements"),
          fails(R"(["w","p",null,{},null,1])", "invalid length 6, expected fewer elements in array"),
          fails(R"({"workspaceThreadId":"w","processId":"p","processVersion":3})",
                "invalid type: integer `3`, expected a string"),
      },
      [](const StartProcessRunInput& r) {
        // A dash stands for an absent value, which keeps "p/-/-" (no version) apart from "p//-"
        // (an empty version).
        return r.process_id + "/" + r.process_version.value_or("-") + "/" +
               (r.start_input_values ? r.start_input_values->dump() : "-");
      });
  // In an object the note may be null, but an array that stops before it is refused.
  check_input_cases<ResolveManualGateInput>(
      {
          {R"({"runId":"r","gateNodeId":"g","selectedEdgeId":"e","note":null})", "e"},
          fails(R"(["r","g","e"])", "invalid length 3, expected struct ResolveManualGateInput with 4 elements"),
          fails(R"({"gateNodeId":"g","selectedEdgeId":"e"})", "missing field `runId`"),
      },
      [](const ResolveManualGateInput& r) { return r.selected_edge_id; });
  // The second element has to be present even if it is null; the other four may be left out.
  check_input_cases<StartDetachedProcessRunInput>(
      {{R"(["p",null])", "p"}, fails(R"(["p"])", "invalid length 1, expected struct StartDetachedProcessRunInput with 6 elements")},
      [](const StartDetachedProcessRunInput& r) { return r.process_id; });
  check_input_cases<ProcessIdArgs>(
      {
          {R"({"processId":"p","version":null})", "p"},
          fails(R"(["p"])", "invalid length 1, expected struct ProcessIdArgs with 2 elements"),
          fails(R"({"processId":"p","version":2})", "invalid type: integer `2`, expected a string"),
      },
      [](const ProcessIdArgs& r) { return r.process_id; });
  // An empty array is a valid search without words. A limit of 0 is kept as 0 and is not treated
  // as absent, hence "2/0" against "0/-".
  check_input_cases<ProcessSearchArgs>(
      {
          {"[]", "0/-"},
          {R"({"words":["pay","tax"],"maxResults":0})", "2/0"},
          fails(R"({"words":null})", "invalid type: null, expected a sequence"),
          fails(R"({"maxResults":-1})", "invalid value: integer `-1`, expected u64"),
      },
      [](const ProcessSearchArgs& r) {
        return std::to_string(r.words.size()) + "/" + (r.max_results ? std::to_string(*r.max_results) : "-");
      });
  // Elements are matched by position and not by type: an object in second place is refused as a
  // string instead of being moved to the third.
  check_input_cases<CreateArgs>(
      {{R"(["T",null,{}])", "T"}, fails(R"(["T",{}])", "invalid type: map, expected a string")},
      [](const CreateArgs& r) { return r.title; });
}

TEST(ProcessInputs, EditingInputs) {
  // The snapshot is read by the board reader, so it takes the array form too: the outer brackets
  // are the board, the next its node list, the inner ones a single node. An empty object is
  // accepted as a board with no nodes.
  check_input_cases<ProcessDraftUpsert>(
      {
          {R"([null,null,"",{}])", "-/0"},
          {R"({"title":"T","snapshot":[[["n","t","l",0,0,null,null,null]]]})", "-/1"},
          fails(R"({"snapshot":{}})", "missing field `title`"),
          fails(R"({"title":"T","snapshot":"x"})", "invalid type: string \"x\", expected struct ProcessBoardSnapshot"),
      },
      [](const ProcessDraftUpsert& r) { return r.id.value_or("-") + "/" + std::to_string(r.snapshot.nodes.size()); });
  check_input_cases<ProcessGroupRenameInput>(
      {{R"({"name":"n","id":"g"})", "g"}, fails(R"({"name":"n"})", "missing field `id`"),
       fails(R"(["g"])", "invalid length 1, expected struct ProcessGroupRenameInput with 2 elements")},
      [](const ProcessGroupRenameInput& r) { return r.id; });
  // Edit requests are strict where other inputs are lenient: an unknown key is an error both in
  // the request and in a command, and it is reported even though baseRevision is missing as well.
  // A command may be an object with a kind or an array that starts with it; the length in the last
  // error counts what follows the kind. Width 4294967296 is one above the largest u32.
  check_input_cases<ProcessEditRequest>(
      {
          {R"({"processId":"p","baseRevision":3,"idempotencyKey":"k","commands":[{"nodeId":"n","x":-1,"y":2,"kind":"moveNode"},["setTitle","T"]]})",
           "2"},
          fails(R"({"processId":"p","revision":3,"idempotencyKey":"k","commands":[]})",
                "unknown field `revision`, expected one of `processId`, `baseRevision`, `idempotencyKey`, `commands`"),
          fails(R"({"processId":"p","baseRevision":-1,"idempotencyKey":"k","commands":[]})",
                "invalid value: integer `-1`, expected u64"),
          fails(R"(["p",3,"k"])", "invalid length 3, expected struct ProcessEditRequest with 4 elements"),
          fails(R"({"processId":"p","baseRevision":0,"idempotencyKey":"k","commands":[{"kind":"MoveNode"}]})",
                "unknown variant `MoveNode`, expected one of `moveNode`, `resizeNode`, `upsertNode`, `removeNode`, "
                "`upsertEdge`, `removeEdge`, `setTitle`"),
          fails(R"({"processId":"p","baseRevision":0,"idempotencyKey":"k","commands":[{"kind":"moveNode","nodeId":"n","x":1,"y":1,"z":0}]})",
                "unknown field `z`, expected one of `nodeId`, `x`, `y`"),
          fails(R"({"processId":"p","baseRevision":0,"idempotencyKey":"k","commands":[{"kind":"resizeNode","nodeId":"n","width":4294967296,"height":1}]})",
                "invalid value: integer `4294967296`, expected u32"),
          fails(R"({"processId":"p","baseRevision":0,"idempotencyKey":"k","commands":[["moveNode","n"]]})",
                "invalid length 1, expected struct variant ProcessEditCommand::MoveNode with 3 elements"),
      },
      [](const ProcessEditRequest& r) { return std::to_string(r.commands.size()); });
}

TEST(ProcessListing, RunRecordsAndGroups) {
  // The fields not set here show their defaults in the text below: an empty string for
  // workspaceThreadId and summary, null for the optional ones.
  ProcessRunRecord run{.id = "r1",
                       .process_id = "p",
                       .process_title = "T",
                       .process_version = "v",
                       .status = "running",
                       .started_at = "s",
                       .updated_at = "u"};
  EXPECT_EQ(json::to_json_text(run),
            R"({"id":"r1","workspaceThreadId":"","processId":"p","processTitle":"T","processVersion":"v",)"
            R"("latestKnownVersion":null,"status":"running","summary":"","nextNodeId":null,"startedAt":"s",)"
            R"("updatedAt":"u","finishedAt":null})");

  auto other = run;
  other.id = "r2";
  other.process_id = "q";
  // A copy of the first run under another id, so both belong to process p.
  auto older = run;
  older.id = "r0";
  // The runs of p stand around the one of q, so grouping must join entries that are not
  // neighbours. Their timestamps are all equal and cannot decide the order: p comes first with r1
  // as its latest run, followed by r0.
  const auto groups = group_thread_runs({run, other, older});
  // The sizes are asserted before indexing, so a wrong grouping ends the test instead of reading
  // past the end.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].latest_run_id, "r1");
  ASSERT_EQ(groups[0].runs.size(), 2u);
  EXPECT_EQ(groups[0].runs[1].id, "r0");
  EXPECT_EQ(groups[1].process_id, "q");

  ProcessNodeApprovalRecord approval{.id = "a", .approval_payload_json = "x"};
  const std::string text = json::to_json_text(approval);
  // The closing brace is part of the searched text, which pins these four as the last keys. The
  // payload "x" is written as a string and need not be valid JSON.
  EXPECT_NE(text.find(R"("updatedAt":"","approvalDetails":null,"approvalPayloadJson":"x","inputJson":null})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace morvane::records
