/*
 * Checks what the model is told about each tool and which arguments it may send back. The
 * definition tests turn descriptors of system, MCP and agent tools into names, descriptions and
 * parameter schemas, and filter a list for plan mode. The argument tests run
 * validate_tool_arguments on similar descriptors and read single string values. Both sides refuse
 * an unusable schema root with the same error text, so one test checks them together.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/tool_fixtures.hpp"

namespace morvane::tools::model_tool_definition_test {
namespace {

using nlohmann::json;

// The lead of an MCP description for server key K, server S and tool T. The trailing space belongs
// to it and stays even when the tool's own description is empty.
constexpr std::string_view mcp_prefix =
    "CapabilityId: mcp:K:T. CanonicalName: S.T. Server: S. Effect: read_only. Follow the tool description's "
    "query-shaping instructions exactly; do not merge separate questions into one call when the tool says to keep "
    "queries focused. ";

// Definitions are picked by position, so the order in which the search tools are defined matters
// here.
TEST(ModelToolDefinition, SystemToolsAsTheModelSeesThem) {
  auto defs = model_tool_definitions(define_capabilities_search_tool());
  ASSERT_TRUE(defs) << defs.error();
  EXPECT_EQ((*defs)[0].name, "internal_capabilities_search");
  EXPECT_EQ((*defs)[0].description,
            "Search visible skills, tools and agents. Returns complete callable definitions with pagination; no "
            "schema inspection step is needed. Discover visible skills, tools, and agents when the currently "
            "attached native tool schemas are not enough to complete the task. Search returns complete callable "
            "schemas and pagination. Use the returned definitions to invoke the selected capabilities; paginate "
            "only when needed.");
  EXPECT_EQ((*defs)[1].name, "internal_read_skill");
  EXPECT_EQ((*defs)[1].description,
            "Read the full instructions and resource listing of one visible skill selected by search. Read full "
            "instructions for a selected visible skill. Read the selected skill before applying its instructions.");
  EXPECT_EQ((*defs)[2].name, "invoke_tool");
  EXPECT_FALSE((*defs)[2].strict);
  auto update = model_tool_definition(update_task_tool_definition());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "internal_update_task");
  // The description of this tool reaches the model unchanged.
  EXPECT_EQ(update->description, update_task_tool_definition().description);
}

TEST(ModelToolDefinition, McpDescriptionsCarryTemplateInstructionsAndAdvice) {
  struct Case {
    std::optional<std::string> instructions;
    std::string description;
    std::string effect;
    bool exclusive;
    std::string expected_tail;
  };
  // Starts with a space because it is joined directly to the tool's description.
  const std::string advice =
      " When the user asks multiple independent factual questions that this tool can answer separately, issue "
      "multiple focused calls in the same response rather than waiting for earlier results, unless a later query "
      "depends on an earlier one. If the remaining work can be split into multiple known independent chunks or "
      "ranges for this tool, issue those calls in the same response up to the tool-call limit instead of running "
      "them one by one.";
  // Trailing dots of the instructions shrink to one, so "Use care..." ends as "Use care." and
  // "..." as a lone ".". Outer white space of a description is trimmed, but the double space
  // inside "two  words" stays. The advice appears for a tool that is not exclusive and whose
  // effect is exactly "read_only"; "Read_Only" does not get it.
  const std::vector<Case> cases = {
      {std::string("Use care..."), "Find", "read_only", true, "Find Server instructions: Use care."},
      {std::string("..."), "Find", "read_only", true, "Find Server instructions: ."},
      {std::nullopt, "", "read_only", true, ""},
      {std::nullopt, "\n\n  two  words \n", "read_only", true, "two  words"},
      {std::nullopt, "Find", "read_only", false, "Find" + advice},
      {std::nullopt, "Find", "Read_Only", false, "Find"},
  };
  for (const auto& c : cases) {
    auto d = test::mcp_tool("K", "S", "T", c.effect);
    d.exclusive = c.exclusive;
    // Set for every row, so that exclusive and effect alone decide whether the advice appears.
    d.concurrency_safe = true;
    d.description = c.description;
    d.mcp->server_instructions = c.instructions;
    auto def = model_tool_definition(d);
    ASSERT_TRUE(def);
    std::string prefix(mcp_prefix);
    // The 9 is the length of "read_only". The effect is shown as stored, so the last row expects
    // "Effect: Read_Only".
    if (c.effect != "read_only") prefix.replace(prefix.find("read_only"), 9, c.effect);
    EXPECT_EQ(def->description, prefix + c.expected_tail) << c.description;
    // The name comes from the capability id mcp:K:T, so the server's display name S has no part in
    // it.
    EXPECT_EQ(def->name, "mcp_k_t");
  }
}

TEST(ModelToolDefinition, AgentsGetTheFixedSchemaAndSchemasAreNormalized) {
  auto agent = a2a_capabilities(A2aAgentRecord{"r", "Research", std::nullopt, true},
                                A2aAgentCardSummary{std::string(""), {}});
  auto def = model_tool_definition(agent);
  ASSERT_TRUE(def);
  // An empty text on the card gives an empty description, not a fallback text.
  EXPECT_EQ(def->description, "");
  EXPECT_EQ(def->name, "a2a_agent_r");
  // The json type keeps object keys sorted, so the schema can be compared as text whatever order
  // it was built in.
  EXPECT_EQ(def->parameters.dump(),
            R"({"additionalProperties":false,"properties":{"context":{"type":["string","null"]},)"
            R"("metadata":{"type":["object","null"]},"successCriteria":{"type":["string","null"]},)"
            R"("task":{"type":"string"}},"required":["task"],"type":"object"})");

  // An unusable MCP schema refuses the turn and says which server and tool.
  auto bad = test::mcp_tool("K", "S", "T", "read_only", json::object());
  ::testing::internal::CaptureStderr();
  auto refused = model_tool_definitions({test::internal_tool("internal.files.read_file"), bad});
  auto call = validate_tool_arguments(bad, json::object());
  // Ends the capture before the assertions, since an ASSERT that returns early would leave stderr
  // captured for later tests.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tool schema root must declare an object input");
  EXPECT_EQ(call.error(), "Tool schema root must declare an object input");
  EXPECT_NE(log.find("[tools] MCP server 'S' tool 'T' has an unusable input schema: Tool schema root must declare an "
                     "object input"),
            std::string::npos)
      << log;
}

TEST(ModelToolDefinition, PlanModeKeepsReadOnlyToolsAndEveryAgent) {
  auto writer_agent = a2a_capabilities(A2aAgentRecord{"w", "W", std::nullopt, true}, {});
  // Two of the four are dropped: the MCP tool with effect "write" and the internal tool whose
  // effect is spelled "READ_ONLY". Those kept stay in source order.
  const std::vector<ToolDescriptor> source = {test::mcp_tool("K", "S", "R"), test::mcp_tool("K", "S", "W", "write"),
                                              writer_agent, test::internal_tool("internal.x.y", "READ_ONLY")};
  std::vector<ToolDescriptor> plan;
  append_plan_mode_capabilities(plan, source);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].id, "mcp:K:R");
  EXPECT_EQ(plan[1].id, "a2a-agent:w");
}

TEST(ToolArguments, RequiredAndUndeclaredNames) {
  // The 3 in "required" is not a string and must be skipped, not reported as a missing argument.
  const json schema = json::parse(R"({"type":"object","properties":{"x":{},"a":{},"b":{}},"required":["a","b",3]})");
  const auto tool = test::internal_tool("internal.t.u", "read_only", schema);
  struct Case {
    json arguments;
    std::string error;  // empty: accepted
  };
  // A null value counts as given, so the first row passes. With both names missing the error names
  // 'a'. With "z" and "y" both undeclared it names 'y', as json objects are walked in key order.
  const std::vector<Case> cases = {
      {json::parse(R"({"a":null,"b":1})"), ""},
      {json::parse(R"({})"), "Tool 'internal.t.u' is missing required argument 'a'."},
      {json::parse(R"({"a":1})"), "Tool 'internal.t.u' is missing required argument 'b'."},
      {json::parse(R"({"a":1,"b":1,"z":1,"y":2})"), "Tool 'internal.t.u' does not accept argument 'y'."},
      {json::parse(R"([])"), "Tool arguments must be a JSON object."},
      {json(nullptr), "Tool arguments must be a JSON object."},
  };
  for (const auto& c : cases) {
    auto checked = validate_tool_arguments(tool, c.arguments);
    // Success is mapped to an empty text, so one comparison covers accepted and refused rows.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.arguments.dump();
  }
  // No declared properties: any names; open schemas: any names.
  EXPECT_TRUE(validate_tool_arguments(test::internal_tool("i.a"), json{{"q", 1}}));
  // An object as additionalProperties, even an empty one, opens the schema, so the undeclared "q"
  // is accepted.
  auto open = test::internal_tool("i.b", "read_only", json::parse(R"({"type":"object","properties":{"x":{}},"additionalProperties":{}})"));
  EXPECT_TRUE(validate_tool_arguments(open, json{{"q", 1}}));
  auto agent = a2a_capabilities(A2aAgentRecord{"r", "R", std::nullopt, true}, {});
  // Arguments for agents pass this check unread, even a bare string; the task itself is checked
  // when the call is executed.
  EXPECT_TRUE(validate_tool_arguments(agent, json("not an object")));
  auto broken = test::internal_tool("i.c", "read_only", json{{"type", "string"}});
  // The schema root is checked before the arguments, otherwise the array would give "Tool
  // arguments must be a JSON object."
  EXPECT_EQ(validate_tool_arguments(broken, json::array()).error(), "Tool schema root must declare an object input");
}

TEST(ToolArguments, StringReaders) {
  const json args = {{"name", "  a.txt  "}, {"blank", "  "}, {"n", 3}};
  // The plain reader returns the text untrimmed, while the required one trims it to "a.txt".
  EXPECT_EQ(string_argument(args, "name"), "  a.txt  ");
  EXPECT_EQ(string_argument(args, "n"), std::nullopt);
  EXPECT_EQ(required_string_argument(args, "name"), "a.txt");
  // A blank value, a wrong type and a missing key all give the same error.
  for (const char* name : {"blank", "n", "missing"}) {
    EXPECT_EQ(required_string_argument(args, name).error(), fmt::format("Argument '{}' is required.", name));
  }
}

}  // namespace
}  // namespace morvane::tools::model_tool_definition_test
