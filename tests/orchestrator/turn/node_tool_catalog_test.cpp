/*
 * Checks which tool names a node is offered, using one fake runtime for both the MCP and the A2A
 * side and list callbacks that return fixed records.
 */
#include "orchestrator/turn/node_tool_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/fake_runtime.hpp"

namespace morvane::orchestrator::turn {
namespace {

TEST(NodeToolCatalog, ListsTheNodesToolsUnderItsFilters) {
  auto runtime = std::make_shared<tools::test::FakeRuntime>();
  runtime->server_tool_lists["srv-1"] = {tools::McpToolRecord{.name = "write", .input_schema_json = "{}", .effect = "may_write"}};
  tools::CatalogInputs inputs;
  inputs.lists.mcp_list = [] {
    return std::expected<std::vector<tools::McpServerRecord>, std::string>(
        std::vector{tools::McpServerRecord{"srv-1", "files", true}});
  };
  // A default-built expected holds a value, so this is a successful empty list and not an error.
  inputs.lists.a2a_list = [] { return std::expected<std::vector<tools::A2aAgentRecord>, std::string>(); };
  inputs.mcp = runtime;
  inputs.a2a = runtime;

  chat::NormalizedRunConfig config;
  auto names = build_node_tool_catalog(inputs, config);
  ASSERT_TRUE(names) << names.error();
  // The offered name joins the server's name, files, with the tool's name, while the filter below
  // matches the server's id, srv-1.
  EXPECT_NE(std::ranges::find(*names, "files.write"), names->end());

  config.mcp_filter = records::NormalizedRunFilter{records::FilterMode::Blacklist, {"srv-1"}};
  auto filtered = build_node_tool_catalog(inputs, config);
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(std::ranges::find(*filtered, "files.write"), filtered->end());

  // The inputs are reused with a failing list. Its error must come back word for word, not as an
  // empty catalog.
  inputs.lists.mcp_list = [] {
    return std::expected<std::vector<tools::McpServerRecord>, std::string>(std::unexpected("storage down"));
  };
  auto failed = build_node_tool_catalog(inputs, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "storage down");
}

}  // namespace
}  // namespace morvane::orchestrator::turn
