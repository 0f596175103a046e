/*
 * Runs normalize_tool_schema over a table of schemas and compares each result with the exact
 * normalized text or error. Object nodes are expected to come out with type, properties, required
 * and additionalProperties filled in, at the root and in the nested places that are walked. The
 * same loop also checks that the input is not modified.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/tool_schema.hpp"

namespace morvane::tools::tool_schema_test {
namespace {

using nlohmann::json;

struct Case {
  const char* schema;
  const char* expected;  // normalized form, or the error text
  // Defaults to true so that only the refused rows have to spell it out.
  bool ok = true;
};

TEST(ToolSchema, ClosesObjectNodesAndRefusesMalformedOnes) {
  // An object node may be recognised without a type, as the first row shows by its properties
  // alone. An additionalProperties value that is already present is kept, and ["object","null"]
  // becomes plain "object". A root holding only required and oneOf passes, while an empty one is
  // refused.
  const std::vector<Case> cases = {
      {R"({"properties":{"a":{"type":"string"}}})",
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"required":[],"type":"object"})"},
      {R"({"type":"object","properties":{"n":{"properties":{}},"s":{"type":"string"}}})",
       R"({"additionalProperties":false,"properties":{"n":{"additionalProperties":false,"properties":{},)"
       R"("required":[],"type":"object"},"s":{"type":"string"}},"required":[],"type":"object"})"},
      {R"({"type":"object","additionalProperties":true})",
       R"({"additionalProperties":true,"properties":{},"required":[],"type":"object"})"},
      {R"({"type":["object","null"],"properties":{}})",
       R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {R"({"type":"object","properties":{"l":{"type":"array","items":[{"properties":{}},{"type":"string"}]}}})",
       R"({"additionalProperties":false,"properties":{"l":{"items":[{"additionalProperties":false,)"
       R"("properties":{},"required":[],"type":"object"},{"type":"string"}],"type":"array"}},"required":[],)"
       R"("type":"object"})"},
      // Schemas under keywords normalization does not walk keep their form.
      {R"({"type":"object","additionalProperties":{"properties":{}},"not":{"type":"object"}})",
       R"({"additionalProperties":{"properties":{}},"not":{"type":"object"},"properties":{},"required":[],)"
       R"("type":"object"})"},
      {R"({"required":["x"],"oneOf":[{"type":"object"}]})",
       R"({"additionalProperties":false,"oneOf":[{"additionalProperties":false,"properties":{},"required":[],)"
       R"("type":"object"}],"properties":{},"required":["x"],"type":"object"})"},
      {R"({"type":"object","properties":[]})", "Schema properties must be an object", false},
      {R"({"type":"object","anyOf":{}})", "Schema 'anyOf' must be an array", false},
      {R"({"type":"object","properties":{"a":{"oneOf":1}}})", "Schema 'oneOf' must be an array", false},
      {R"({"type":"string"})", "Tool schema root must declare an object input", false},
      {R"({})", "Tool schema root must declare an object input", false},
      {R"([])", "Tool schema root must be an object", false},
  };
  for (const auto& c : cases) {
    const json input = json::parse(c.schema);
    auto out = normalize_tool_schema(input);
    if (c.ok) {
      ASSERT_TRUE(out) << c.schema << ": " << out.error();
      // Compares text, so a difference in type such as 1 against 1.0 would show as well.
      EXPECT_EQ(out->dump(), c.expected) << c.schema;
    } else {
      ASSERT_FALSE(out) << c.schema;
      EXPECT_EQ(out.error(), c.expected);
    }
    // Parses the source text again because comparing input with a copy that shared its changes
    // would prove nothing. It runs for refused schemas too, so a failed call must not leave a
    // half-normalized input behind.
    EXPECT_EQ(input, json::parse(c.schema)) << "the caller's schema is left unchanged";
  }
}

}  // namespace
}  // namespace morvane::tools::tool_schema_test
