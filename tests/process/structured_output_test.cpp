/*
 * Checks both sides of structured node output: building a JSON schema from the declared fields,
 * and checking an answer against them. Answers use field names while the validated result uses
 * field ids, so validation also renames keys, down into nested objects. This is why names have to
 * be present and unique.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io_field_fixture.hpp"
#include "process/structured_output.hpp"

namespace morvane::process {
namespace {

using testing::field;

TEST(StructuredOutput, TheSchemaFollowsTheDeclaredFields) {
  auto described = field("o3", "Notes", "json", false, true);
  described.description = "  free form ";
  const auto schema = build_node_output_schema(
      {field("o1", " Result ", "text"), field("o2", "Count", "Number"), described,
       field("o4", "Order", "object", true, false, {field("c", "n", "number")})});
  ASSERT_TRUE(schema) << schema.error();
  // Names and descriptions come out trimmed. Number with a capital is not taken as number and
  // falls back to string, and a json list puts no limit on its items. Properties are in key order,
  // but required follows the declared order and leaves out the optional Notes.
  EXPECT_EQ(schema->dump(),
            R"({"additionalProperties":false,"properties":{"Count":{"type":"string"},)"
            R"("Notes":{"description":"free form","items":{},"type":"array"},)"
            R"("Order":{"additionalProperties":false,"properties":{"n":{"type":"number"}},"required":["n"],)"
            R"("type":"object"},"Result":{"type":"string"}},"required":["Result","Count","Order"],"type":"object"})");
  EXPECT_EQ(build_node_output_schema({})->dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  // The two names differ until blanks and case are ignored, and then they collide.
  EXPECT_EQ(build_node_output_schema({field("a", "Result", "text"), field("b", " result", "text")}).error(),
            "Process output names must be unique after normalization. Duplicate output name 'result'.");
  EXPECT_EQ(build_node_output_schema({field("a", "  ", "text")}).error(), "Process output 'a' must have a non-empty name.");
}

TEST(StructuredOutput, AnswersAreCheckedByNameAndKeyedById) {
  const std::vector<records::IoFieldRecord> fields = {
      field("o1", "Result", "text"), field("o2", "Count", "number", false),
      field("o3", "Items", "object", false, true, {field("c", "n", "text")})};
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  // Scalar types are not checked here: 1 passes for a text field and the text 2 for a number
  // field. Names are matched with case. The key result is both unexpected and a sign that Result
  // is missing, and the missing field is reported first. The child error names n alone, without
  // its parent. Unexpected names are listed in key order, so b and a become a, b.
  const std::vector<Case> cases = {
      {{{"Result", "x"}}, R"({"o1":"x"})"},
      {{{"Result", 1}, {"Count", "2"}}, R"({"o1":1,"o2":"2"})"},
      {{{"Result", "x"}, {"Items", {{{"n", "a"}}}}}, R"({"o1":"x","o3":[{"c":"a"}]})"},
      {"x", "Structured process output must be a JSON object."},
      {{{"result", "x"}}, "Structured process output is missing required field 'Result'."},
      {{{"Result", "x"}, {"Items", {{"n", "a"}}}}, "Structured process output field 'Items' must be an array."},
      {{{"Result", "x"}, {"Items", {nlohmann::json::object()}}},
       "Structured process output is missing required field 'n'."},
      {{{"Result", "x"}, {"b", 1}, {"a", 2}}, "Structured process output contains unexpected field(s): a, b."},
  };
  for (const auto& c : cases) {
    auto result = validate_structured_output(fields, c.value);
    EXPECT_EQ(result ? result->dump() : result.error(), c.expected) << c.value.dump();
  }
  // The shape check keeps names as keys and gives one general message for a mismatch.
  EXPECT_EQ(check_structured_output_shape(fields, {{"Result", "x"}})->dump(), R"({"Result":"x"})");
  EXPECT_EQ(check_structured_output_shape(fields, nlohmann::json::object()).error(),
            "Structured process output did not match the declared output shape.");
}

}  // namespace
}  // namespace morvane::process
