/*
 * Checks how the checkpoint for one process node is built from supplied input values. For each
 * case a small board is made with a start node, an upstream node and the node under test, and the
 * builder's result is compared as JSON text. Errors go through the same comparison, so one table
 * covers both outcomes. The last test covers the helper that lists the keys of a JSON value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "io_field_fixture.hpp"
#include "process/quality_node_step.hpp"

namespace morvane::process::quality_node_checkpoint_test {
namespace {

using nlohmann::json;
using testing::field;

records::ProcessInputRefRecord ref(std::string id, std::string source, std::string output, std::string name,
                                   bool required = true) {
  return {.id = std::move(id), .source_node_id = std::move(source), .source_output_id = std::move(output),
          .name = std::move(name), .description = "", .required = required};
}

// Start offers "Customer" (f1); Up outputs "Total" (o1); n1 reads both.
records::ProcessBoardSnapshot tested_board(std::vector<records::ProcessInputRefRecord> inputs) {
  records::FlowNodeRecord start{.id = "terminal-start", .type = "terminal", .label = "Start"};
  start.start_settings = records::StartNodeSettingsRecord{};
  start.start_settings->inputs = {field("f1", "Customer", "text")};
  records::FlowNodeRecord up{.id = "up", .type = "process", .label = "Up"};
  up.process_settings = records::ProcessNodeSettingsRecord{};
  // The blank name of o2 drives the case that expects the non-empty name error.
  up.process_settings->outputs = {field("o1", "Total", "number"), field("o2", "  ", "text")};
  records::FlowNodeRecord node{.id = "n1", .type = "process", .label = "Step"};
  node.process_settings = records::ProcessNodeSettingsRecord{};
  node.process_settings->inputs = std::move(inputs);
  // The order matters: the test takes the node under test as nodes[2].
  return {.nodes = {start, up, node}, .edges = {}};
}

TEST(QualityNodeCheckpoint, InputValuesFeedEachReferenceByTheFirstMatchingKey) {
  struct Case {
    std::vector<records::ProcessInputRefRecord> inputs;
    std::optional<json> values;
    std::string outputs;  // outputsByNode, or the error
  };
  // In the first case in1, the id of the reference, beats the field name Customer, so f1 gets b,
  // and start also keeps the values as given. In the second, both keys match the output name Total
  // once blanks and case are ignored; JSON objects iterate in key order, where a space sorts
  // before t, so 2 wins. A null value counts as supplied, while null in place of the whole object
  // counts as no values. A blank reference name falls back to the output name in the message.
  const Case cases[] = {
      {{ref("in1", "terminal-start", "f1", "Customer")}, json{{"Customer", "a"}, {"in1", "b"}},
       R"({"terminal-start":{"Customer":"a","f1":"b","in1":"b"}})"},
      {{ref("in1", "up", "o1", "Sum")}, json{{"total", 1}, {"  TOTAL ", 2}},
       R"({"terminal-start":{"  TOTAL ":2,"total":1},"up":{"o1":2}})"},
      {{ref("in1", "up", "o1", "Sum")}, json{{"Sum", nullptr}}, R"({"terminal-start":{"Sum":null},"up":{"o1":null}})"},
      {{ref("in1", "up", "o1", "Sum", false)}, std::nullopt, "{}"},
      {{ref("in1", "up", "o1", "Sum")}, json(nullptr), "Quality node input 'Sum' is required."},
      {{ref("in1", "up", "o1", " ")}, json::object(), "Quality node input 'Total' is required."},
      {{ref("in1", "up", "o2", "")}, json::object(), "Process output 'o2' must have a non-empty name."},
      {{ref("in1", "gone", "o1", "Sum")}, json::object(), "Missing upstream node for 'gone'"},
      {{ref("in1", "up", "o9", "Sum")}, json::object(), "Missing upstream output for 'o9'"},
      {{}, json::array({1}), "Quality node input values must be a JSON object."},
  };
  for (const auto& c : cases) {
    const auto board = tested_board(c.inputs);
    auto checkpoint = build_quality_node_checkpoint(board, board.nodes[2], c.values);
    const std::string got = checkpoint ? json(checkpoint->outputs_by_node).dump() : checkpoint.error();
    EXPECT_EQ(got, c.outputs) << (c.values ? c.values->dump() : "absent");
  }
}

TEST(QualityNodeCheckpoint, KeysTextIsSortedAndEmptyForNonObjects) {
  EXPECT_EQ(sorted_object_keys_text(json{{"b", 1}, {"a", 2}}), "[a,b]");
  // An array has no keys, so its text element must not show up in the list.
  EXPECT_EQ(sorted_object_keys_text(json::array({"a"})), "[]");
  EXPECT_EQ(sorted_object_keys_text(std::nullopt), "[]");
}

}  // namespace
}  // namespace morvane::process::quality_node_checkpoint_test
