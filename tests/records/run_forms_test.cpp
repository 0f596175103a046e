/*
 * Checks the small JSON forms around a run: its mode, its tool filter, the agent config and the
 * conversion of a finished step into an outcome. Text readers are expected to add a line and
 * column to their errors, while the reader of a parsed value has no position to give. Refusals are
 * compared word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/run_modes.hpp"
#include "records/run_outcome.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::records {
namespace {

TEST(RunModes, LabelsAndReaders) {
  // The label is a JSON string value, not a plain C++ string.
  EXPECT_EQ(run_mode_label(RunMode::ProcessNode), nlohmann::json("process_node"));
  struct Case {
    std::string text;
    std::string error;  // empty: reads as plan
  };
  // A mode may be a string or an object with a single key whose value is null. The position is
  // where reading stopped: in {"plan":true} the value ends at column 12, and a second key is
  // noticed at the closing brace.
  const std::vector<Case> cases = {
      {R"("plan")", ""},
      {R"({"plan":null})", ""},
      {R"({"plan":true})", "invalid type: boolean `true`, expected unit at line 1 column 12"},
      {R"("Plan")", "unknown variant `Plan`, expected one of `chat`, `plan`, `process_node` at line 1 column 6"},
      {R"({"plan":null,"chat":null})", "invalid value: map, expected map with a single key at line 1 column 25"},
      {"7", "invalid type: integer `7`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto mode = read_run_mode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(mode) << c.text << ": " << mode.error();
      EXPECT_EQ(*mode, RunMode::Plan);
    } else {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_EQ(mode.error(), c.error) << c.text;
    }
  }
  // The same 7 gives another message here than from text: it asks for a string or map and has no
  // position.
  auto from_value = run_mode_from_value(7);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(), "invalid type: integer `7`, expected string or map");

  // With two choices the message joins them with "or"; the three run modes above are listed after
  // "one of".
  auto filter_mode = read_run_filter_mode(R"("greylist")");
  ASSERT_FALSE(filter_mode);
  EXPECT_EQ(filter_mode.error(), "unknown variant `greylist`, expected `whitelist` or `blacklist` at line 1 column 10");
}

// The direct writer puts mode first, while the JSON value sorts its keys and so puts ids first.
// The two texts are not interchangeable where bytes are compared.
TEST(RunModes, FilterTextLeadsWithModeAndItsValueWithIds) {
  const NormalizedRunFilter filter{.mode = FilterMode::Whitelist, .ids = {"a", "b"}};
  EXPECT_EQ(write_run_filter(filter), R"({"mode":"whitelist","ids":["a","b"]})");
  EXPECT_EQ(json::write_json_compact(run_filter_to_value(filter)), R"({"ids":["a","b"],"mode":"whitelist"})");
}

TEST(AgentConfigRecord, ModeRequiredItemsDefaulted) {
  struct Case {
    std::string text;
    std::string expected;  // written form, or the error text
  };
  // The mode is kept as free text, so greylist is accepted here although the run filter refuses
  // it. Items keep their order and duplicates.
  const std::vector<Case> reads = {
      {R"({"mode":"blacklist"})", R"({"mode":"blacklist","items":[]})"},
      {R"({"mode":"greylist","items":["b","a","b"],"x":1})", R"({"mode":"greylist","items":["b","a","b"]})"},
      {R"(["whitelist"])", R"({"mode":"whitelist","items":[]})"},
  };
  for (const auto& c : reads) {
    auto record = json::from_json_text<model::AgentConfigRecord>(c.text);
    ASSERT_TRUE(record) << c.text << ": " << record.error();
    EXPECT_EQ(json::to_json_text(*record), c.expected);
  }
  // In the third row the extra element sits at column 9. A repeated key is reported at the end of
  // its second appearance, column 18.
  const std::vector<Case> refusals = {
      {R"({"items":[]})", "missing field `mode` at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct AgentConfigRecord with 2 elements at line 1 column 2"},
      {R"(["a",[],1])", "trailing characters at line 1 column 9"},
      {R"({"mode":"a","mode":"b"})", "duplicate field `mode` at line 1 column 18"},
  };
  for (const auto& c : refusals) {
    auto record = json::from_json_text<model::AgentConfigRecord>(c.text);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error(), c.expected) << c.text;
  }
}

TEST(RunOutcome, EndsConvertAndContinueIsRefused) {
  RunSessionState state;
  state.model_turns = 2;
  // The step takes a copy of state, so the same state can be compared afterwards and reused for
  // the steps below.
  auto completed = into_run_outcome(CompletedStep{"answer", state, std::nullopt});
  ASSERT_TRUE(completed);
  const auto& done = std::get<CompletedStep>(*completed);
  EXPECT_EQ(done.final_answer, "answer");
  EXPECT_EQ(done.state, state);
  EXPECT_FALSE(done.final_output);

  // An empty JSON object still counts as a final output; only the absent one above reads as false.
  auto structured = into_run_outcome(CompletedStep{"{}", state, nlohmann::json::object()});
  ASSERT_TRUE(structured);
  EXPECT_TRUE(std::get<CompletedStep>(*structured).final_output);

  auto waiting = into_run_outcome(WaitingStep{"Waiting", state});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(std::get<WaitingStep>(*waiting).summary, "Waiting");
  auto plan = into_run_outcome(PlanReadyStep{"# Plan", state});
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::get<PlanReadyStep>(*plan).plan_markdown, "# Plan");

  // A step that continues is not an end of the run, so the conversion returns an error instead of
  // an outcome.
  auto refused = into_run_outcome(ContinueStep{state});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Continue outcomes cannot be converted to RunOutcome.");
}

}  // namespace
}  // namespace morvane::records
