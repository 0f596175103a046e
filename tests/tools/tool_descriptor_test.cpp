/*
 * Pins down how tool descriptors are classified, serialized and looked up, and how a capability
 * search query is cut into terms. Descriptors come from the test fixtures or from the production
 * definers, pass through one function under test, and are compared with exact strings, so a
 * changed key or error wording fails here. Each test builds its own input and shares no state with
 * the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/model_tool_name.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_fixtures.hpp"

namespace morvane::tools::tool_descriptor_test {
namespace {

using nlohmann::json;

TEST(ToolDescriptor, PathTargetsFollowTheToolId) {
  struct Case {
    std::string id;
    std::string expected;  // "kind/required" or "none"
  };
  const std::vector<Case> cases = {
      {"internal.files.read_file", "file/1"},      {"internal.files.list_folder", "folder/1"},
      {"internal.files.search", "none"},           {"internal.pdf.read_pages", "file/1"},
      {"internal.spreadsheet.create", "file/0"},   {"internal.word.create", "file/0"},
      {"internal.word.inspect", "file/1"},         {"internal.images.read", "file/1"},
      {"internal.workspace.write", "file_or_folder/1"}, {"internal.archives.create", "file_or_folder/1"},
      {"invoke_tool", "none"},                     {"internal.web.fetch", "none"},
  };
  // The fixture gives each row the same kind, effect and schema, so only the id, and the name and
  // description built from it, can make the targets differ.
  for (const auto& c : cases) {
    auto d = test::internal_tool(c.id);
    auto target = tool_path_target_kind(d);
    // Folds presence and the required flag into one string. "file/0" for internal.word.create
    // means a path is accepted but may be left out, while "none" means the tool has no path target
    // at all.
    EXPECT_EQ(target ? target->kind + "/" + (target->required ? "1" : "0") : "none", c.expected) << c.id;
  }
}

TEST(ToolDescriptor, SerializedFormsListKeysInOrderPerKind) {
  // The fixture stores the bare name "T", yet the serialized name is expected to be "S.T", with
  // the server name in front. Comparing the dumped text also pins the key order and shows that
  // unset fields appear as null instead of being dropped.
  const auto mcp = test::mcp_tool("K", "S", "T");
  EXPECT_EQ(serialize_tool_descriptor(mcp).dump(),
            R"({"access":null,"alwaysLoad":false,"concurrencySafe":true,"description":"T does things",)"
            R"("effect":"read_only","exclusive":false,"id":"mcp:K:T","inputSchema":{"type":"object"},)"
            R"("name":"S.T","serverId":"K","serverInstructions":null,"type":"mcp"})");
  // Neither the record nor the card has a description here, so the text falls back to one built
  // from the record's name. This covers the last step of the order tested in
  // AgentDescriptionComesFromCardThenRecordThenName.
  const auto agent = a2a_capabilities(A2aAgentRecord{"ag", "Helper", std::nullopt, true},
                                      A2aAgentCardSummary{std::nullopt, {"plan", "write"}});
  EXPECT_EQ(serialize_tool_descriptor(agent).dump(),
            R"({"access":null,"agentId":"ag","alwaysLoad":false,"concurrencySafe":true,)"
            R"("description":"Delegate work to 'Helper'","effect":"delegate","exclusive":false,)"
            R"("id":"a2a-agent:ag","name":"Helper","skills":["plan","write"],"type":"a2a"})");
  const auto read_skill = define_capabilities_search_tool().at(1);
  const json form = serialize_tool_descriptor(read_skill);
  EXPECT_EQ(form["type"], "system");
  EXPECT_EQ(form["effect"], "read_only");
  EXPECT_TRUE(form["access"].is_null());
  EXPECT_EQ(form["concurrencySafe"], true);
  EXPECT_EQ(form["exclusive"], false);
  EXPECT_EQ(serialize_tool_descriptor(test::internal_tool("internal.word.create"))["access"].dump(),
            R"({"kind":"file","required":false})");
}

TEST(ToolDescriptor, AgentDescriptionComesFromCardThenRecordThenName) {
  const A2aAgentRecord with_text{"a", "A", std::string("stored"), true};
  EXPECT_EQ(a2a_capabilities(with_text, {std::string("card"), {}}).description, "card");
  EXPECT_EQ(a2a_capabilities(with_text, {}).description, "stored");
}

TEST(ResolveVisibleTool, CanonicalIdsWinAndAliasesMustBeUnique) {
  const std::vector<ToolDescriptor> tools = {test::mcp_tool("K", "S", "T"), test::internal_tool("internal.files.read_file")};
  // Five spellings must reach one tool: the full id, server name plus tool, the bare tool name,
  // the "mcp:" form of the dotted name, and the name derived from the id for the model.
  for (const std::string& name : std::vector<std::string>{"mcp:K:T", "S.T", "T", "mcp:S.T", model_tool_name_of_id("mcp:K:T")}) {
    auto found = resolve_visible_tool(tools, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->get().id, "mcp:K:T") << name;
  }
  EXPECT_EQ(resolve_visible_tool(tools, "internal_files_read_file")->get().id, "internal.files.read_file");
  EXPECT_EQ(resolve_visible_tool(tools, "mcp:K:X").error(), "Tool 'mcp:K:X' is not visible in this run.");
  EXPECT_EQ(resolve_visible_tool({}, "T").error(), "Tool 'T' is not visible in this run.");

  // Both tools answer to the bare name "T" but have different ids, so the alias must be refused
  // while "mcp:L:T" still resolves.
  const std::vector<ToolDescriptor> twins = {test::mcp_tool("K", "S", "T"), test::mcp_tool("L", "R", "T")};
  EXPECT_EQ(resolve_visible_tool(twins, "T").error(),
            "Tool 'T' is ambiguous in this run. Use the canonical tool id instead.");
  EXPECT_EQ(resolve_visible_tool(twins, "mcp:L:T")->get().id, "mcp:L:T");

  // An id always wins over another tool's alias.
  auto aliased = test::internal_tool("x.y");
  aliased.name = "a.b";
  // The tool merely named "a.b" stands first, so a lookup that took the first match on id or name
  // would wrongly return "x.y".
  const std::vector<ToolDescriptor> clash = {aliased, test::internal_tool("a.b")};
  EXPECT_EQ(resolve_visible_tool(clash, "a.b")->get().id, "a.b");
}

TEST(SystemTools, DefinitionsAndSearchQuery) {
  const auto tools = define_capabilities_search_tool();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].id, "internal.capabilities_search");
  EXPECT_EQ(tools[1].id, "internal.read_skill");
  EXPECT_EQ(serialize_tool_descriptor(tools[2]), serialize_tool_descriptor(define_invoke_tool()));

  struct Case {
    const char* arguments;
    std::vector<std::string> terms;  // empty: refused
  };
  // Terms split at commas and white space, including U+3000 and U+00A0, and keep their case.
  // Entries that are not strings are dropped, so ["a",5,"b"] gives a and b. When no term is left,
  // or the query is not an array, the call is refused.
  const std::vector<Case> cases = {
      {R"({"query":["pdf merge","split,pages"]})", {"pdf", "merge", "split", "pages"}},
      {R"({"query":["Excel"]})", {"Excel"}},
      {R"({"query":["a",5,"b"]})", {"a", "b"}},
      {"{\"query\":[\"x\u3000y\u00a0z\"]}", {"x", "y", "z"}},
      {R"({"query":[" ",",,"]})", {}},
      {R"({"query":[]})", {}},
      {R"({"query":[1,true]})", {}},
      {R"({"query":"pdf"})", {}},
      {R"({})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto terms = check_capabilities_search_query(json::parse(c.arguments));
    if (c.terms.empty()) {
      ASSERT_FALSE(terms) << c.arguments;
      EXPECT_EQ(terms.error(), "internal.capabilities_search requires a non-empty query.");
    } else {
      ASSERT_TRUE(terms) << c.arguments;
      EXPECT_EQ(*terms, c.terms) << c.arguments;
    }
  }
}

}  // namespace
}  // namespace morvane::tools::tool_descriptor_test
