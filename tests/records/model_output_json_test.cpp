/*
 * Checks how JSON is recovered from the loose text a model returns. The parser copes with code
 * fences, prose before the value and invalid backslash escapes, and reports an error against the
 * text as a whole when nothing works. The escape repair is also tested alone. On top of the
 * parser, process_node_model_action accepts only an object and wraps it as a final output.
 */
#include "records/model_output_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/model_action.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::records {
namespace {

TEST(ModelOutputJson, ToleratedFaults) {
  struct Case {
    std::string name;
    std::string text;
    nlohmann::json expected;
  };
  // In the path row \U and \D are invalid escapes and get doubled, but \n is valid and stays a
  // line break, so "\notes" becomes a line break followed by "otes". Repair makes the text parse;
  // it does not restore the intended path.
  const std::vector<Case> cases = {
      {"blank lines around", "\n\n  {\"a\":1}\n\n", {{"a", 1}}},
      {"fenced block", "```json\n{\"a\": [1, 2]}\n```", {{"a", {1, 2}}}},
      {"doubled fence", "``````json\n{\"a\":1}\n```", {{"a", 1}}},
      {"fence without closing", "```json\n{\"a\":true}", {{"a", true}}},
      {"leading prose", "Here is the result: {\"summary\": \"done\", \"extra\": [1, 2]}",
       {{"summary", "done"}, {"extra", {1, 2}}}},
      {"repaired escapes", R"({"path":"C:\Users\Dev\notes\new"})", {{"path", "C:\\Users\\Dev\notes\new"}}},
      {"prose and repaired escapes", R"(Result: {"p":"a\q"})", {{"p", "a\\q"}}},
      {"array after prose", "list: [1, 2.5]", {1, 2.5}},
  };
  for (const auto& c : cases) {
    auto value = parse_model_output_json(c.text, "process_node_output");
    ASSERT_TRUE(value) << c.name << ": " << value.error();
    EXPECT_TRUE(json::json_equal_strict(*value, c.expected)) << c.name << ": " << value->dump();
  }
}

TEST(ModelOutputJson, FailuresReportTheFirstError) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // A fence is removed only if its content starts on a new line, and prose is tolerated before the
  // value but not after it. Both rows report column 1 of the full text, not a place inside the
  // embedded object. In "no json here" the n could begin null, so the fault is at column 2.
  const std::vector<Case> cases = {
      {"one-line fence", "```json {\"a\":1}```",
       "Invalid process_node_output JSON: expected value at line 1 column 1"},
      {"prose after the value", "Sure: {\"a\":1} hope this helps",
       "Invalid process_node_output JSON: expected value at line 1 column 1"},
      {"no value at all", "no json here", "Invalid process_node_output JSON: invalid literal at line 1 column 2"},
      {"truncated", "{\"a\":", "Invalid process_node_output JSON: unexpected end of input at line 1 column 6"},
      {"raw line break", "{\"a\":\"x\ny\"}",
       "Invalid process_node_output JSON: unescaped control character in string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto value = parse_model_output_json(c.text, "process_node_output");
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error(), c.error) << c.name;
  }
}

TEST(ModelOutputJson, RepairDoublesOnlyInvalidEscapes) {
  // Nothing needs doubling here, and nullopt tells the caller that a second parse would be
  // pointless.
  EXPECT_EQ(repair_json_escapes(R"({"a":"x\n\"y\u0041"})"), std::nullopt);
  // The repair keeps track of strings: \D inside one is doubled, while \q after the object is left
  // as it is.
  EXPECT_EQ(repair_json_escapes(R"({"a":"C:\Dev"} \q)"), std::optional<std::string>(R"({"a":"C:\\Dev"} \q)"));
}

TEST(ModelAction, ProcessNodeTextBecomesFinalOutput) {
  auto action = process_node_model_action("Done.\n{\"summary\": \"done\", \"extra\": [1, 2]}");
  ASSERT_TRUE(action) << action.error();
  // The reference points into action, which must outlive it. std::get throws if the action holds
  // another alternative.
  const auto& output = std::get<FinalOutputAction>(*action).value;
  EXPECT_EQ(output, (nlohmann::json{{"summary", "done"}, {"extra", {1, 2}}}));

  // The parser alone accepts a list, as the array case above shows; the object rule is added by
  // this function under the same message prefix.
  auto list = process_node_model_action("[1, 2]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Invalid process_node_output JSON: invalid type: array, expected a JSON object");
  auto prose = process_node_model_action("nothing");
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error(), "Invalid process_node_output JSON: invalid literal at line 1 column 2");
}

}  // namespace
}  // namespace morvane::records
