/*
 * Drives the built-in tool dispatcher with a run, a tool descriptor and JSON arguments, then
 * checks the JSON record or error text that comes back. The capability search runs for real
 * against the run's catalog, while the trigger family is answered by a lambda that shows what the
 * dispatcher passes on. The trigger test builds its run step by step, because the same call gets
 * further as the database, the binding and the front end are added.
 */
#include "orchestrator/executors/builtin_tool_handler.hpp"

#include <gtest/gtest.h>

#include "orchestrator/engine/engine_fixture.hpp"
#include "tools/system_tools.hpp"

namespace morvane::orchestrator {
namespace {

using testing::internal_tool;

// The dispatcher reaches this area's capability search with the run it was
// handed and records the call in the run's state; an id no route takes is
// refused.
TEST(BuiltinToolHandlerTest, CapabilitySearchIsRoutedWithTheRunAndUnknownIdsAreRefused) {
  OrchestratorRun run;
  run.run_id = "run-1";
  // A run starts without a catalog and the search refuses such a run, so an empty one is assigned
  // before tools are added.
  run.catalog = tools::CapabilityCatalog{};
  run.catalog.edit().chat_tools.push_back(internal_tool("internal.files.read_file"));
  run.catalog.edit().chat_tools.push_back(internal_tool("internal.web.fetch"));
  // The query is an array holding one string. It is split at commas and spaces into Read, FILE and
  // read; the answer echoes the pieces with their case and the repeat kept, and only
  // internal.files.read_file matches.
  const nlohmann::json arguments = {{"query", {"Read, FILE  read"}}};
  tools::ToolDescriptor search = internal_tool(std::string(tools::capabilities_search_tool_id));
  search.kind = tools::ToolKind::System;
  auto routed = builtin_tool_handler()(run, search, arguments);
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ((*routed)["output"]["query"], (nlohmann::json{"Read", "FILE", "read"})) << routed->dump();
  ASSERT_EQ((*routed)["output"]["capabilities"].size(), 1u) << routed->dump();
  EXPECT_EQ((*routed)["output"]["capabilities"][0]["id"], "internal.files.read_file");
  EXPECT_EQ((*routed)["summary"], "Searched visible capabilities.");
  EXPECT_EQ(run.session_state.last_tool_id, search.id);

  tools::ToolDescriptor unknown = internal_tool("internal.nothing.here");
  auto refused = builtin_tool_handler()(run, unknown, nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Internal tool 'internal.nothing.here' (internal.nothing.here) is not implemented in the rewritten engine.");
}

// The trigger tools need the run's database, then the owner's binding; a
// bound call gets the run's front end and its answer is wrapped as the
// family's record.
TEST(BuiltinToolHandlerTest, TriggerCallsReachTheOwnersBindingWithTheRunsDatabaseAndFrontEnd) {
  OrchestratorRun run;
  run.run_id = "run-1";
  const tools::ToolDescriptor search = internal_tool("internal.triggers.search");
  const nlohmann::json arguments = {{"words", {"daily"}}};
  auto refused = builtin_tool_handler()(run, search, arguments);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Trigger tools are unavailable without database access.");

  // A default-made handle is enough to pass the database check. With no trigger binding set, the
  // call then ends in the same refusal as an unknown id.
  run.tool_services.storage = db::DbHandle();
  auto unbound = builtin_tool_handler()(run, search, arguments);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(),
            "Internal tool 'internal.triggers.search' (internal.triggers.search) is not implemented in the rewritten "
            "engine.");

  bool front_end_handed = false;
  run.stream_senders.emit_frontend = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return {};
  };
  // The binding returns its id and arguments, so the output checked below shows that both arrived
  // unchanged. The front end is tested as a bool because an unset callable converts to false.
  run.tool_services.triggers = [&](const db::DbHandle&, const FrontendEmit& app, std::string_view tool_id,
                                   nlohmann::json call_arguments) -> std::expected<nlohmann::json, std::string> {
    front_end_handed = static_cast<bool>(app);
    return nlohmann::json{{"tool", tool_id}, {"arguments", call_arguments}};
  };
  auto bound = builtin_tool_handler()(run, search, arguments);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_TRUE(front_end_handed);
  EXPECT_EQ((*bound)["summary"], "Executed internal trigger tool.");
  EXPECT_EQ((*bound)["toolEffect"], "read_only");
  EXPECT_EQ((*bound)["output"]["structuredContent"],
            (nlohmann::json{{"tool", "internal.triggers.search"}, {"arguments", arguments}}));
  // The effect follows the tool id: with the same arguments, search is recorded as read_only and
  // run as write.
  EXPECT_EQ(builtin_tool_handler()(run, internal_tool("internal.triggers.run"), arguments)->at("toolEffect"), "write");
}

}  // namespace
}  // namespace morvane::orchestrator
