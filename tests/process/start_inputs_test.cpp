/*
 * Checks the validation of the values given to a process at its start node. Each case builds a
 * node list with declared fields, runs the validator and compares either the accepted JSON or the
 * error message as text. At the top level the accepted JSON holds just the declared fields that
 * have a value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io_field_fixture.hpp"
#include "process/start_inputs.hpp"

namespace morvane::process {
namespace {

using testing::field;

std::vector<records::FlowNodeRecord> start_with(std::vector<records::IoFieldRecord> inputs) {
  records::FlowNodeRecord start{.id = "terminal-start", .type = "terminal", .label = "Start"};
  start.start_settings = records::StartNodeSettingsRecord{.inputs = std::move(inputs)};
  return {start};
}

// Success and failure are folded into one string, so that a table row needs a single expected
// value.
std::string outcome(const std::vector<records::FlowNodeRecord>& nodes, const std::optional<nlohmann::json>& values) {
  auto result = validate_start_inputs(nodes, values);
  return result ? result->dump() : result.error();
}

TEST(StartInputs, FieldsAreCheckedByIdInListOrder) {
  // After the type come the required flag, true when left out, and the list flag: Tags is an
  // optional list of texts.
  const auto nodes = start_with({field("f1", "Customer", "text"), field("f2", " ", "number", false),
                                 field("f3", "Tags", "text", false, true), field("f4", "When", "date", false)});
  struct Case {
    std::optional<nlohmann::json> values;
    std::string expected;
  };
  // Values are looked up by id, so Customer as a key does not fill f1. A field with a blank name
  // is reported by its id, as f2 shows. The list with x and 1 fails on its second element. For an
  // optional field, null and an empty list count as blank, but 0 for f2 is a value and stays. A
  // date must be text, so the number 20260101 is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "Start input 'Customer' is required."},
      {nlohmann::json::object(), "Start input 'Customer' is required."},
      {nlohmann::json{{"f1", "   "}}, "Start input 'Customer' is required."},
      {nlohmann::json{{"Customer", "by name"}}, "Start input 'Customer' is required."},
      {nlohmann::json{{"f1", 5}}, "Start input 'Customer' must be text."},
      {nlohmann::json::array(), "Start input values must be a JSON object."},
      {nlohmann::json{{"f1", "a"}, {"f2", "1"}}, "Start input 'f2' must be a number."},
      {nlohmann::json{{"f1", "a"}, {"f3", "x"}}, "Start input 'Tags' must be an array."},
      {nlohmann::json{{"f1", "a"}, {"f3", {"x", 1}}}, "Start input 'Tags' must be text."},
      {nlohmann::json{{"f1", "a"}, {"f4", 20260101}}, "Start input 'When' must be text."},
      // Texts stay untrimmed; optional blanks and unknown keys are dropped.
      {nlohmann::json{{"f1", " a "}, {"f2", nullptr}, {"f3", nlohmann::json::array()}, {"extra", 1}},
       R"({"f1":" a "})"},
      {nlohmann::json{{"f1", "a"}, {"f2", 0}, {"f3", {"x"}}}, R"({"f1":"a","f2":0,"f3":["x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(nodes, c.values), c.expected) << (c.values ? c.values->dump() : "none");
}

TEST(StartInputs, ObjectsCheckTheirChildrenUnderTheParentsLabel) {
  const auto nodes = start_with({field("o", "Order", "object", true, false,
                                       {field("n", "Number", "number"), field("b", "Paid", "boolean", false)})});
  EXPECT_EQ(outcome(nodes, nlohmann::json{{"o", {{"b", true}}}}), "Start input 'Order.Number' is required.");
  EXPECT_EQ(outcome(nodes, nlohmann::json{{"o", {{"n", 1}, {"b", "yes"}}}}),
            "Start input 'Order.Paid' must be true or false.");
  EXPECT_EQ(outcome(nodes, nlohmann::json{{"o", "x"}}), "Start input 'Order' must be an object.");
  // Inside an object an undeclared key such as more is kept, unlike at the top level, where it is
  // dropped.
  EXPECT_EQ(outcome(nodes, nlohmann::json{{"o", {{"n", 1}, {"more", 2}}}}), R"({"o":{"more":2,"n":1}})");
  // Type names are matched with case, so Text is not text.
  EXPECT_EQ(outcome(start_with({field("x", "X", "Text")}), nlohmann::json{{"x", "a"}}),
            "Start input 'X' has unsupported type 'Text'.");
}

TEST(StartInputs, AStartWithoutInputsTakesNothing) {
  // With no declared fields even an array is accepted and comes out as an empty object.
  EXPECT_EQ(outcome(start_with({}), nlohmann::json::array()), "{}");
  EXPECT_EQ(outcome({}, nlohmann::json{{"a", 1}}), "{}");
}

}  // namespace
}  // namespace morvane::process
