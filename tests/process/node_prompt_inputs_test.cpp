/*
 * Checks the JSON a node's prompt receives in each context mode, built from a checkpoint, the
 * board's nodes and the node's input references. Each reference is resolved through the source
 * node's output definitions to a value in the checkpoint.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/node_prompt_inputs.hpp"

namespace morvane::process {
namespace {

using records::ProcessContextMode;

records::ProcessInputRefRecord ref(std::string node, std::string output, std::string name) {
  return {.id = "i", .source_node_id = std::move(node), .source_output_id = std::move(output), .name = std::move(name)};
}

TEST(NodePromptInputs, EachModeBuildsItsContext) {
  records::ProcessNodeSettingsRecord settings;
  // "Result" is the fallback name for a reference that has none; "later" is defined but has no
  // value yet.
  settings.outputs = {{.id = "o", .name = "Result", .data_type = "text"}, {.id = "later", .name = "Later"}};
  const std::vector<records::FlowNodeRecord> nodes{
      {.id = "A", .type = "process", .label = "A", .process_settings = settings}};
  records::ProcessCheckpoint checkpoint;
  // A null output counts as not there yet, so it is dropped rather than passed on as null.
  checkpoint.outputs_by_node["A"] = {{"o", "text"}, {"later", nullptr}};
  checkpoint.messages.push_back({.role = "assistant", .agent_name = "process", .content = "hi", .created_at = "t"});

  // The mode decides alone: a valid reference adds nothing under None.
  EXPECT_EQ(build_node_prompt_inputs(ProcessContextMode::None, {ref("A", "o", "")}, checkpoint, nodes)->dump(), "{}");
  EXPECT_EQ(build_node_prompt_inputs(ProcessContextMode::All, {}, checkpoint, nodes)->dump(),
            R"({"artifacts":[],"messages":[{"agentName":"process","content":"hi","createdAt":"t","role":"assistant"}]})");
  // Named by the reference, else by the field; a value not there yet is left out.
  EXPECT_EQ(build_node_prompt_inputs(ProcessContextMode::Inputs, {ref("A", "o", " Mine "), ref("A", "o", ""),
                                                                  ref("A", "later", "x")},
                                     checkpoint, nodes)
                ->dump(),
            R"({"Mine":"text","Result":"text"})");
  // An unknown node is reported by node id, an unknown output on a known node by output id.
  EXPECT_EQ(build_node_prompt_inputs(ProcessContextMode::Inputs, {ref("Z", "o", "")}, checkpoint, nodes).error(),
            "Missing upstream node for 'Z'");
  EXPECT_EQ(build_node_prompt_inputs(ProcessContextMode::Inputs, {ref("A", "q", "")}, checkpoint, nodes).error(),
            "Missing upstream output definition for 'q'");
}

}  // namespace
}  // namespace morvane::process
