/*
 * Builds boards as JSON and extends the chat program with the steps of a run: publish a process,
 * start it, then wait for its progress events or read its state. The id that `publish` returns
 * goes into `start`, and the run id from that answer goes into the waits. Waits search the events
 * from a given index, so a status a run reaches twice needs a later `from`.
 */
#pragma once

// The built program under --headless running published processes against
// the fake provider: boards, their publication, a run's progress to its end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_program.hpp"

namespace morvane::app::testing::processes {

inline json terminal(const std::string& id, const std::string& label) {
  return {{"id", id}, {"type", "terminal"}, {"label", label}, {"x", 0}, {"y", 0}};
}

// Without a label the key is left out altogether. The anchor is that of the source side, which
// lets a decision's branches leave by different ones.
inline json edge(const std::string& id, const std::string& from, const std::string& to,
                 const std::string& anchor = "out", std::optional<std::string> label = std::nullopt) {
  json e = {{"id", id}, {"from", from}, {"to", to}, {"fromAnchor", anchor}, {"toAnchor", "in"}};
  if (label) e["label"] = *label;
  return e;
}

// Given settings replace whole defaults and are not merged into them.
inline json process_node(const std::string& id, json settings = json::object()) {
  json base = {{"description", "Do " + id},
               {"mcpConfig", {{"mode", "blacklist"}}},
               {"a2aConfig", {{"mode", "blacklist"}}}};
  base.update(settings);
  return {{"id", id}, {"type", "process"}, {"label", id}, {"x", 0}, {"y", 0}, {"processSettings", base}};
}

// With `manual` false the model picks the branch; with true the choice is left to a person.
inline json decision_node(const std::string& id, bool manual) {
  return {{"id", id},
          {"type", "decision"},
          {"label", id},
          {"x", 0},
          {"y", 0},
          {"decisionSettings", {{"description", "Pick"}, {"humanApproval", manual}}}};
}

inline json text_field(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"dataType", "text"}, {"isArray", false}, {"required", true}};
}

// Start and Stop with the given nodes between them and the edges given.
inline json board(std::vector<json> nodes, std::vector<json> edges) {
  // The vector is the function's own copy, so the caller's nodes stay untouched. No links are
  // added: the caller names them, including those to terminal-start and terminal-stop.
  nodes.insert(nodes.begin(), terminal("terminal-start", "Start"));
  nodes.push_back(terminal("terminal-stop", "Stop"));
  return {{"nodes", nodes}, {"edges", edges}};
}

// The model hands over declared outputs as a call of final_response, with `output` as its
// arguments.
inline ScriptedResponse final_response_reply(const json& output, const std::string& call_id = "call_f") {
  const json call = morvane::testing::function_call(call_id, "final_response", output);
  return ScriptedResponse::json(200, responses_object(std::nullopt, {call}).dump());
}

class ProcessProgram : public ChatProgram {
 public:
  using ChatProgram::ChatProgram;

  // Creates and publishes the process; its id.
  std::string publish(const json& board_json, const std::string& title = "Flow") {
    const std::string id = value("create_process_draft", {{"input", {{"title", title}, {"snapshot", board_json}}}})["id"];
    value("save_process_version", {{"id", id}});
    return id;
  }

  // Returns the whole answer, so that a refused start can be looked at too; the run's id is under
  // value, run, id.
  json start(const std::string& thread, const std::string& process_id, const json& values = json::object()) {
    return ask("start_process_run", {{"input",
                                      {{"workspaceThreadId", thread},
                                       {"processId", process_id},
                                       {"startInputValues", values}}}});
  }

  // The run's first progress event of one of `statuses` from the `from`th event on.
  json wait_status(const std::string& run_id, const std::vector<std::string>& statuses, std::size_t from = 0) {
    return wait_event(
        "process-run-progress",
        [&](const json& p) {
          if (p["runId"] != run_id) return false;
          for (const auto& s : statuses)
            if (p["status"] == s) return true;
          return false;
        },
        from);
  }

  // Besides completed and failed this stops where a run waits for a person, as nothing more
  // happens until someone acts. An interrupted run is not among these.
  json wait_end(const std::string& run_id, std::size_t from = 0) {
    return wait_status(run_id, {"completed", "failed", "waiting_manual_gate", "waiting_capability_approval"}, from);
  }

  json state(const std::string& run_id) { return value("get_process_run_state", {{"runId", run_id}}); }

  std::vector<json> progress_of(const std::string& run_id, std::size_t from = 0) const {
    std::vector<json> out;
    for (const auto& p : events("process-run-progress", from))
      if (p["runId"] == run_id) out.push_back(p);
    return out;
  }
};

inline std::string error_text(const json& answer) {
  EXPECT_EQ(answer["ok"], false) << answer;
  return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
}

}  // namespace morvane::app::testing::processes
