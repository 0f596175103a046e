#pragma once

// A conversation whose model delegates: the root model's calls come from the
// fake provider's queue, while each worker's requests are answered by the
// task id in the assignment that ends them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_program.hpp"
#include "tool_call_run.hpp"

namespace morvane::app::testing::delegating {

using morvane::testing::RecordedRequest;

inline ScriptedResponse final_response_reply(const json& output) {
  const json call = morvane::testing::function_call("call_f", "final_response", output);
  return ScriptedResponse::json(200, responses_object(std::nullopt, {call}).dump());
}

// The assignment among a worker's messages (the environment document
// follows it), or null for any other request.
inline json assignment_of(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("input")) return nullptr;
  for (auto it = request["input"].rbegin(); it != request["input"].rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    const json& content = (*it)["content"];
    const std::string text = content.is_string()                                   ? content.get<std::string>()
                             : content.is_array() && !content.empty() && content[0].contains("text")
                                 ? content[0]["text"].get<std::string>()
                                 : std::string();
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.value("type", "") == "delegation_assignment") return parsed;
  }
  return nullptr;
}

inline json task_result(const std::string& summary) {
  return {{"summary", summary},           {"result", {{"value", 42}}}, {"artifacts", json::array()},
          {"evidence", json::array()},    {"assumptions", json::array()}, {"changedPaths", json::array()},
          {"verification", json::array()}, {"unresolvedIssues", json::array()}};
}

class DelegationProgram {
 public:
  // Answers a worker's request; the default completes its task at once.
  using WorkerScript = std::function<ScriptedResponse(const json& assignment)>;

  DelegationProgram() {
    server_.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      json assignment = assignment_of(request.body);
      if (assignment.is_null()) return std::nullopt;
      std::lock_guard lock(mutex_);
      worker_requests_.push_back(assignment);
      return script_ ? script_(assignment) : final_response_reply(task_result("done"));
    });
    program_.value("start_application_services");
    program_.save_endpoint(server_);
    conversation_ = program_.new_conversation();
  }

  void script_workers(WorkerScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<json> worker_requests() const {
    std::lock_guard lock(mutex_);
    return worker_requests_;
  }

  // One message whose run makes the calls, then answers; its end.
  json send(const std::vector<std::pair<std::string, json>>& calls, const std::string& conversation = "") {
    for (const auto& [id, arguments] : calls) server_.enqueue(tool_call_reply(id, arguments, next_call_id()));
    server_.enqueue(answer_reply("Done"));
    const std::size_t from = program_.mark();
    program_.value("send_message", {{"conversationId", conversation.empty() ? conversation_ : conversation},
                                    {"content", "Go"},
                                    {"runConfig", tool_calls::kPlainRun}});
    return program_.wait_event(
        "agent-progress",
        [](const json& p) { return p["status"] == "completed" || p["status"] == "waiting" || p["status"] == "failed"; },
        from);
  }

  // What the root model got back for call "call_<n>": the output object of
  // a delegation call, or its error text.
  json output(int n) const {
    const std::string id = "call_" + std::to_string(n);
    for (const auto& request : server_.requests()) {
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("input")) continue;
      for (const json& item : body["input"]) {
        if (item.value("type", "") != "function_call_output" || item["call_id"] != id) continue;
        const std::string text = item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
        const json parsed = json::parse(text, nullptr, false);
        return parsed.is_discarded() ? json(text) : parsed;
      }
    }
    return nullptr;
  }

  int calls() const { return calls_; }

  // The plan as the front end reads it.
  json plan(const std::string& plan_id) { return program_.value("get_delegation_plan", {{"planId", plan_id}}); }
  json task(const std::string& plan_id, const std::string& task_id) {
    const json snapshot = plan(plan_id);
    for (const auto& t : snapshot["tasks"])
      if (t["id"] == task_id) return t;
    return nullptr;
  }
  // Reads events until the task has left "ready" and "running".
  json settled(const std::string& plan_id, const std::string& task_id) {
    for (int i = 0; i < 400; ++i) {
      json t = task(plan_id, task_id);
      if (t["status"] != "ready" && t["status"] != "running") return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "task " << task_id << " did not settle";
    return nullptr;
  }

  TempFolder home_;
  FakeProviderServer server_;
  ChatProgram program_{home_};
  std::string conversation_;

 private:
  std::string next_call_id() { return "call_" + std::to_string(++calls_); }

  mutable std::mutex mutex_;
  WorkerScript script_;
  std::vector<json> worker_requests_;
  int calls_ = 0;
};

}  // namespace morvane::app::testing::delegating
