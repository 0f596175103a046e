/*
 * Supplies the tools, calls, scripted model and run that the engine tests share. The harness
 * installs three callbacks on its run: the model's answers, the progress sink and the built-in
 * tool runner. When the engine calls them, they record what happened in the harness, where the
 * tests read it. The callbacks point back at the harness and its model, so both must stay in place
 * while the run is used.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator::testing {

inline tools::ToolDescriptor internal_tool(const std::string& id, const std::string& effect = "read_only") {
  nlohmann::json schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  return tools::builtin_tool(tools::ToolKind::Internal, id, id, "Tool " + id, effect, schema, false, false);
}

// The id is put together from server and tool: "files" and "wipe" give "mcp.files.wipe".
inline tools::ToolDescriptor mcp_tool(const std::string& server, const std::string& tool, const std::string& effect,
                                      bool safe = true, bool exclusive = false) {
  tools::ToolDescriptor d;
  d.kind = tools::ToolKind::Mcp;
  d.id = "mcp." + server + "." + tool;
  d.name = tool;
  d.description = "MCP " + tool;
  d.effect = effect;
  d.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  d.concurrency_safe = safe;
  d.exclusive = exclusive;
  tools::McpToolTarget target;
  target.server_id = server;
  target.server_name = server;
  target.tool_name = tool;
  target.server.id = server;
  target.server.name = server;
  d.mcp = target;
  return d;
}

inline records::QueuedToolCall call_of(const std::string& tool_id, nlohmann::json arguments = nlohmann::json::object(),
                                       std::optional<std::string> call_id = std::nullopt) {
  records::QueuedToolCall call;
  call.tool_id = tool_id;
  call.arguments = std::move(arguments);
  call.call_id = std::move(call_id);
  return call;
}

// A model that answers the way the model turn does for queued work (the
// pending approval, then the pending calls), else from its script.
struct ScriptedModel {

  using Step = std::function<records::ModelAction(OrchestratorRun&)>;

  // Steps are used once each, in the order they were added. A step receives the run, so it can
  // change it before answering.
  void then(Step step) { script_.push_back(std::move(step)); }
  void then(records::ModelAction action) {
    script_.push_back([action](OrchestratorRun&) { return action; });
  }
  // Answers every further turn.
  void always(Step step) { always_ = std::move(step); }

  // One entry per request, including those answered from queued work. The turns counter below
  // rises only when a request gets past the queued work.
  std::vector<std::string> instructions;
  int turns = 0;

  ModelActionRequester requester() {
    return [this](OrchestratorRun& run, std::string_view text) -> std::expected<records::ModelAction, std::string> {
      instructions.emplace_back(text);
      const auto& state = run.session_state;
      if (state.pending_approval_summary) return records::AwaitApprovalAction{*state.pending_approval_summary};
      if (!state.pending_tool_calls.empty()) return records::ToolCallsAction{state.pending_tool_calls};
      ++turns;
      if (!script_.empty()) {
        // The step leaves the queue before it runs, so it may add further steps itself.
        auto step = std::move(script_.front());
        script_.pop_front();
        return step(run);
      }
      // This step is not used up, and it is reached only once the script is empty.
      if (always_) return always_(run);
      return std::unexpected(std::string("script exhausted"));
    };
  }

 private:
  std::deque<Step> script_;
  Step always_;
};

// A chat run with a scripted model, a recording progress sink and built-in
// tools that record their calls.
struct EngineHarness {
  EngineHarness() { reset(); }

  // Replacing the run drops its callbacks, so they are installed again here. The model's script
  // and records and on_builtin keep what they had.
  void reset() {
    run = OrchestratorRun{};
    updates.clear();
    executed.clear();
    run.run_id = "run-1";
    run.conversation_id = "conv-1";
    run.catalog = tools::CapabilityCatalog{};
    run.request_model_action = model.requester();
    run.progress = [this](const ProgressStepUpdate& update) -> std::expected<void, std::string> {
      updates.push_back(update);
      return {};
    };
    run.tool_services.builtin = [this](OrchestratorRun&, const tools::ToolDescriptor& d,
                                       const nlohmann::json& arguments) -> std::expected<nlohmann::json, std::string> {
      // The call is recorded before on_builtin runs, so a tool that returns an error still counts
      // as executed.
      executed.push_back(d.id + " " + arguments.dump());
      if (on_builtin) return on_builtin(d, arguments);
      return nlohmann::json{{"ok", true}, {"summary", "Did " + d.id + " " + arguments.dump()}};
    };
  }

  void offer(tools::ToolDescriptor d) {
    // The tool goes into the lists for all three modes, so a test can change the run's mode
    // without offering it again.
    run.catalog.edit().chat_tools.push_back(d);
    run.catalog.edit().plan_tools.push_back(d);
    run.catalog.edit().process_node_tools.push_back(std::move(d));
  }

  std::vector<std::string> step_keys() const {
    std::vector<std::string> out;
    for (const auto& u : updates) {
      // Only the start of a step counts, so a step that starts and then finishes gives one key.
      if (u.phase == ProgressPhase::Started) out.push_back(u.step_key);
    }
    return out;
  }

  OrchestratorRun run;
  ScriptedModel model;

  std::vector<ProgressStepUpdate> updates;
  std::vector<std::string> executed;
  // Empty by default, which gives every call the ok result. When set, it decides the result
  // instead.
  std::function<std::expected<nlohmann::json, std::string>(const tools::ToolDescriptor&, const nlohmann::json&)>
      on_builtin;
};

class EngineTest : public ::testing::Test, public EngineHarness {};

}  // namespace morvane::orchestrator::testing
