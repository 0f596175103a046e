/*
 * Checks that the tool effects and families the journal reports for a run come from the catalog
 * list that the run's current mode selects. One run is taken through a table of changes, and after
 * each change the journal view is built and compared with the row's expected values. Rows build on
 * each other, as nothing resets the run between them, so their order matters. A copy of the run is
 * tested last, once the table has left a known catalog behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orchestrator/orchestrator_run.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator {
namespace {

// Just the id and the effect vary, because the views are compared on these two alone.
tools::ToolDescriptor tool(std::string id, std::string effect) {
  return tools::builtin_tool(tools::ToolKind::Internal, id, id, "", std::move(effect), nlohmann::json::object(),
                             false, false);
}

tools::CapabilityCatalog catalog_of(std::vector<tools::ToolDescriptor> chat, std::vector<tools::ToolDescriptor> plan) {
  tools::CapabilityCatalog catalog;
  catalog.chat_tools = std::move(chat);
  catalog.plan_tools = std::move(plan);
  return catalog;
}

// The journal's view follows the run's current catalog and mode, however
// often it was asked for before, and in copies of the run.
TEST(JournalRunOf, ToolsFollowTheRunsCurrentCatalogAndMode) {
  OrchestratorRun run;
  // The chat and plan lists share no id, so a view built from the wrong list cannot match.
  run.catalog = catalog_of({tool("internal.web.fetch", "read"), tool("mcp:s1:a", "write"), tool("mcp:s1:b", "read")},
                           {tool("internal.files.read_file", "read")});
  struct Case {
    const char* change;
    std::function<void(OrchestratorRun&)> apply;
    std::map<std::string, std::string> effects;
    std::vector<std::string> families;
  };
  // Families are shortened ids: internal.web.fetch gives internal.web, both mcp:s1 tools give one
  // mcp:s1, while x and a2a:agent stay whole.
  const std::vector<Case> cases = {
      {"first view", [](OrchestratorRun&) {},
       {{"internal.web.fetch", "read"}, {"mcp:s1:a", "write"}, {"mcp:s1:b", "read"}},
       {"internal.web", "mcp:s1"}},
      {"plan mode", [](OrchestratorRun& r) { r.mode = RunMode::Plan; },
       {{"internal.files.read_file", "read"}},
       {"internal.files"}},
      {"chat mode again", [](OrchestratorRun& r) { r.mode = RunMode::Chat; },
       {{"internal.web.fetch", "read"}, {"mcp:s1:a", "write"}, {"mcp:s1:b", "read"}},
       {"internal.web", "mcp:s1"}},
      {"catalog edited in place", [](OrchestratorRun& r) { r.catalog.edit().chat_tools.push_back(tool("x", "destructive")); },
       {{"internal.web.fetch", "read"}, {"mcp:s1:a", "write"}, {"mcp:s1:b", "read"}, {"x", "destructive"}},
       {"internal.web", "mcp:s1", "x"}},
      {"catalog replaced", [](OrchestratorRun& r) { r.catalog = catalog_of({tool("a2a:agent", "write")}, {}); },
       {{"a2a:agent", "write"}},
       {"a2a:agent"}},
  };
  for (const auto& c : cases) {
    c.apply(run);
    // The second ask sees an unchanged run and must get the same answer as the first.
    for (int ask = 0; ask < 2; ++ask) {
      const auto view = journal_run_of(std::as_const(run));
      EXPECT_EQ(journal::journal_tool_effects(view), c.effects) << c.change;
      EXPECT_EQ(journal::journal_tool_families(view), c.families) << c.change;
    }
  }
  // The copy gets a new catalog after copying, and the original must still report a2a:agent, so an
  // edit to one run may not show in the other.
  OrchestratorRun copy = run;
  copy.catalog = catalog_of({tool("internal.pdf.read_pages", "read")}, {});
  EXPECT_EQ(journal::journal_tool_families(journal_run_of(std::as_const(copy))), std::vector<std::string>{"internal.pdf"});
  EXPECT_EQ(journal::journal_tool_families(journal_run_of(std::as_const(run))), std::vector<std::string>{"a2a:agent"});
}

}  // namespace
}  // namespace morvane::orchestrator
