/*
 * Checks the gate and the wrapping around process tools: a run must hold a full set of services
 * before a call is dispatched, and the answer is put into a tool record. complete_run() builds a
 * run through the same runtime-building functions a turn offers, then replaces the process
 * dispatch with a lambda that records each call in calls_. One test takes services away and
 * expects a refusal with nothing recorded. The other leaves the run whole and compares the
 * recorded handles with the run's own.
 */
#include "orchestrator/executors/process_tool_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/turn/turn_fixture.hpp"
#include "tools/fake_runtime.hpp"

namespace morvane::orchestrator::testing::process_tool_handler_test {
namespace {

using nlohmann::json;

// Gives the runtime a skill source that is present but empty: listing succeeds with no entries,
// and both lookups fail. The refusal tests need it present, since a missing skill service is
// itself a reason to refuse.
class NoSkills final : public SkillSource {
 public:
  std::expected<std::vector<SkillSummary>, std::string> list_skills() const override { return {}; }
  std::expected<SkillRecord, std::string> get_skill(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }
  std::expected<SkillRecord, std::string> find_skill_by_name(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }
};

// What the dispatch lambda received, copied so it can be checked after the call returns. The app
// flag tells whether the front end callable was set, as callables cannot be compared.
struct DispatchedCall {
  std::string tool_id;
  json arguments;
  tools::McpRuntimeHandle mcp;
  bool app = false;
};

class ProcessToolHandlerTest : public ModelTurnTest {
 protected:
  // A run holding every service a process tool needs, its dispatch recorded.
  OrchestratorRun complete_run() {
    auto context = file_access::ensure_internal_file_folders(folder_ / "data", db());
    EXPECT_TRUE(context) << context.error();
    auto store = workspace::new_message_attachment_service(folder_ / "data", *context);
    EXPECT_TRUE(store) << store.error();
    // Both lists return a default-made expected, which is a success holding an empty vector and
    // not an error.
    tools::ConnectionLists lists{
        .mcp_list = [] { return std::expected<std::vector<tools::McpServerRecord>, std::string>(); },
        .a2a_list = [] { return std::expected<std::vector<tools::A2aAgentRecord>, std::string>(); }};
    // The same fake object is passed for both runtime parameters, and the file context and
    // attachment store made above share one data folder.
    auto built = turn::build_tool_runtime(lists, fake_, fake_, {}, *context, *store, std::make_shared<NoSkills>(), hub);
    EXPECT_TRUE(built) << built.error();
    OrchestratorRun run;
    run.file_access_context = built->file_access;
    run.workspace_access = built->attachments;
    // This assignment fills the whole service set, so it has to come before the processes callable
    // is replaced; the other way round, the recorder would be overwritten.
    run.tool_services = turn::run_tool_services(*built, db());
    run.stream_senders.emit_frontend = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
      return {};
    };
    // The lambda captures the fixture, so a run made here must not be used after the test object
    // is gone. It replies with the tool id, which lets the test recognise the answer inside the
    // record.
    run.tool_services.processes = [this](const db::DbHandle&, const FrontendEmit& app, const turn::ToolRuntime& tools,
                                          std::string_view tool_id, json arguments) -> std::expected<json, std::string> {
      calls_.push_back({std::string(tool_id), arguments, tools.mcp, static_cast<bool>(app)});
      return json{{"answered", tool_id}};
    };
    return run;
  }

  std::shared_ptr<tools::test::FakeRuntime> fake_ = std::make_shared<tools::test::FakeRuntime>();
  std::vector<DispatchedCall> calls_;
};

// The first service the run lacks is named, in the fixed order, before any
// process tool runs; the database comes before every service.
TEST_F(ProcessToolHandlerTest, ARunLackingAServiceIsRefusedWithTheFirstOneMissing) {
  struct Case {
    const char* name;
    std::function<void(OrchestratorRun&)> take_away;
    std::string refusal;
  };
  // Some rows remove more than the service they name, to show which check comes first. The first
  // clears nearly all services along with the file context, and the database is still the one
  // reported; the second removes the MCP list and the skills together, and MCP is named.
  const std::vector<Case> cases = {
      {"database, with no service either",
       [](OrchestratorRun& run) {
         run.tool_services = ToolServices{.processes = run.tool_services.processes};
         run.file_access_context.reset();
       },
       "Process tools are unavailable without database access."},
      {"MCP service and skill service",
       [](OrchestratorRun& run) {
         run.tool_services.connections.mcp_list = nullptr;
         run.tool_services.skills = nullptr;
       },
       "Process tools require MCP service access."},
      {"A2A runtime", [](OrchestratorRun& run) { run.tool_services.a2a = nullptr; },
       "Process tools require A2A runtime access."},
      {"message attachments", [](OrchestratorRun& run) { run.workspace_access.reset(); },
       "Process tools require message attachment service access."},
      {"run registry", [](OrchestratorRun& run) { run.tool_services.processes = nullptr; },
       "Process tools require run registry access."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each row keeps the services removed by one case from affecting the next.
    OrchestratorRun run = complete_run();
    c.take_away(run);
    auto refused = handle_process_tool(run, "internal.processes.search", "internal.processes.search",
                                       json{{"words", {"a"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
  }
  // The recorder is shared by all the rows, so an empty list proves that no refused run reached
  // the dispatch. In the last row the recorder itself was removed.
  EXPECT_TRUE(calls_.empty());
}

// A complete run hands its own handles and front end to the dispatch and
// wraps the answer in the record of the tool's effect.
TEST_F(ProcessToolHandlerTest, ACompleteRunDispatchesWithItsOwnServicesAndWrapsTheAnswer) {
  OrchestratorRun run = complete_run();
  // The two ids differ only in the expected effect; the rest of the record must be the same for a
  // reading and a writing tool.
  for (const auto& [id, effect] : std::vector<std::pair<std::string, std::string>>{
           {"internal.processes.search", "read_only"}, {"internal.processes.run", "write"}}) {
    auto handled = handle_process_tool(run, id, id, json{{"processId", "p"}});
    ASSERT_TRUE(handled) << handled.error();
    EXPECT_EQ(handled->summary, "Executed internal process tool.");
    const json& record = handled->record;
    EXPECT_EQ(record["toolEffect"], effect);
    EXPECT_EQ(record["summary"], "Executed internal process tool.");
    EXPECT_EQ(record["arguments"], json({{"processId", "p"}}));
    // The dispatch result goes under structuredContent unchanged, while the text content is a
    // fixed line that only says a structured result is attached.
    EXPECT_EQ(record["output"],
              json({{"content", {{{"type", "text"}, {"text", "Structured result attached."}}}},
                    {"structuredContent", {{"answered", id}}},
                    {"isError", false}}));
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["requiresFollowUp"], false);
  }
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].tool_id, "internal.processes.run");
  // Comparing the handles shows that the dispatch got the runtime the run already held. A newly
  // built one would be a different handle, even if it behaved the same.
  EXPECT_EQ(calls_[1].mcp, run.tool_services.mcp) << "the run's own runtime, no new one";
  EXPECT_TRUE(calls_[1].app);
}

}  // namespace
}  // namespace morvane::orchestrator::testing::process_tool_handler_test
