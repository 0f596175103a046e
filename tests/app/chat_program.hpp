#pragma once

// The built program under --headless for conversations with an agent: its
// answers and its events kept apart, a model endpoint on the fake provider,
// and the provider's replies as the fake writes them.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "child_process.hpp"
#include "fake_endpoint.hpp"
#include "headless_program.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

namespace morvane::app::testing {

using nlohmann::json;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using morvane::testing::SseOut;

class ChatProgram {
 public:
  explicit ChatProgram(const TempFolder& home, const std::vector<std::pair<std::string, std::string>>& extra_env = {})
      : child_(kProgram, {"--headless"}, with_extra(program_env(home), extra_env)) {}
  // Another copy of the program, started in the given working folder.
  ChatProgram(const TempFolder& home, const std::string& program, const std::string& cwd)
      : child_(program, {"--headless"}, program_env(home), cwd) {}

  // Sends a request and reads until its answer; events seen meanwhile are kept.
  json ask(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    child_.write(json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next_line();
      if (!line) break;
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
    ADD_FAILURE() << command << ": no answer; " << child_.stderr_text();
    return json();
  }

  // The value of a successful answer.
  json value(const std::string& command, const json& args = json::object()) {
    json answer = ask(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer;
    return answer["value"];
  }

  // Reads until an event of that name, from the `from`th event on, passes
  // `match`; the event's payload, or null when none came in time.
  json wait_event(const std::string& name, const std::function<bool(const json&)>& match, std::size_t from = 0) {
    for (std::size_t seen = from;;) {
      for (; seen < events_.size(); ++seen)
        if (events_[seen]["event"] == name && match(events_[seen]["payload"])) return events_[seen]["payload"];
      if (!next_line()) {
        ADD_FAILURE() << "no matching '" << name << "' event came; " << child_.stderr_text();
        return json();
      }
    }
  }

  json wait_progress(const std::string& status, const std::string& action, std::size_t from = 0) {
    return wait_event(
        "agent-progress", [&](const json& p) { return p["status"] == status && p["action"] == action; }, from);
  }

  // Where the events seen so far end.
  std::size_t mark() const { return events_.size(); }

  // The events of that name from the `from`th event on.
  std::vector<json> events(const std::string& name, std::size_t from = 0) const {
    std::vector<json> out;
    for (std::size_t i = from; i < events_.size(); ++i)
      if (events_[i]["event"] == name) out.push_back(events_[i]["payload"]);
    return out;
  }

  void stop() {
    child_.close_stdin();
    EXPECT_EQ(child_.wait_exit(kBound), 0) << child_.stderr_text();
  }

  ChildProcess& child() { return child_; }

  // Saves one OpenAI endpoint "ep-1" on the fake, selected unless told not to.
  void save_endpoint(const FakeProviderServer& server, bool selected = true, std::uint64_t revision = 0) {
    json input = {{"expectedRevision", revision}, {"modelEndpoints", json::array({fake_endpoint(server)})}};
    if (selected) input["activeModelEndpointId"] = "ep-1";
    value("save_model_settings", {{"input", input}});
  }

  std::string new_conversation() { return value("create_conversation")["conversation"]["id"]; }

  // How long the program may write nothing before a wait gives up: a test of
  // slow outside helpers (LibreOffice writes no event while it works) may
  // allow more than one answer's bound.
  void set_silence_bound(std::chrono::milliseconds bound) { silence_bound_ = bound; }

 private:
  std::optional<json> next_line() {
    auto line = child_.read_line(silence_bound_);
    if (!line) return std::nullopt;
    json parsed = json::parse(*line);
    if (parsed.contains("event")) events_.push_back(parsed);
    return parsed;
  }

  ChildProcess child_;
  int next_id_ = 0;
  std::vector<json> events_;
  std::chrono::milliseconds silence_bound_ = kBound;
};

// An OpenAI Responses reply: text and/or function calls.
inline json responses_object(std::optional<std::string> text, const std::vector<json>& calls = {}) {
  return morvane::testing::responses_reply(std::move(text), calls);
}

inline ScriptedResponse answer_reply(const std::string& text) {
  return ScriptedResponse::json(200, responses_object(text).dump());
}

// The answer streamed in pieces, then the completed response.
inline ScriptedResponse streamed_answer(const std::vector<std::string>& pieces) {
  return ScriptedResponse::sse(morvane::testing::responses_text_stream(pieces));
}

// Call ids are unique within a conversation, as a provider's are.
inline ScriptedResponse tool_call_reply(const std::string& capability_id, const json& arguments,
                                        const std::string& call_id = "call_1") {
  const json call = morvane::testing::invoke_tool_call(call_id, capability_id, arguments);
  return ScriptedResponse::json(200, responses_object(std::nullopt, {call}).dump());
}

// The program's peak resident memory so far, in bytes.
// What the model got back for the calls "call_<first>" onward, in order, as
// the provider request `body` carries them (an output that is not a text as
// its JSON).
inline std::vector<std::string> function_call_outputs(const std::string& body, std::size_t first, std::size_t count) {
  std::vector<std::string> outputs(count);
  const json request = json::parse(body);
  for (const json& item : request["input"]) {
    if (item.value("type", "") != "function_call_output") continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (item["call_id"] == "call_" + std::to_string(first + i)) {
        outputs[i] = item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
  }
  return outputs;
}

inline std::uint64_t peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace morvane::app::testing
