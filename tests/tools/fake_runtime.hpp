/*
 * Takes the place of both runtimes that tool execution calls, so tests can script answers and
 * count overlapping calls without a server. The three methods that run something share one path: a
 * Running guard counts the call and may hold it, the call is recorded, and then the scripted
 * function gives the answer. One mutex guards the counters, the record and the release flag, and
 * one condition variable wakes both held calls and waiting tests. The scripted members are set
 * without that lock, so set them before calls start on other threads.
 */
#pragma once

// A recording MCP and agent-to-agent runtime for tests: scripted servers,
// tools, cards and answers; every call is recorded, and calls can be held
// to measure how many run at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_runtimes.hpp"

namespace morvane::tools::test {

// One call as the fake received it. For agent calls, arguments is an object put together here from
// the separate parameters.
struct RecordedCall {
  std::string target;  // server id / agent id
  std::string name;    // tool name, "call_agent" or "resume_run_control"
  nlohmann::json arguments;
};

class FakeRuntime final : public McpRuntime, public A2aRuntime {
 public:
  // Scripted state; set before use.
  std::map<std::string, std::vector<McpToolRecord>> server_tool_lists;  // by server id; absent: not running
  // An agent without an entry is left out of the answer of agent_cards instead of failing it.
  std::map<std::string, A2aAgentCardSummary> cards;                     // by agent id
  // The default returns the arguments under "echo", so a test can match a result to its call. It
  // runs outside the mutex and possibly on several threads at once, so a replacement must not
  // change shared state unguarded.
  std::function<std::expected<nlohmann::json, std::string>(const std::string& tool, const nlohmann::json&)> mcp_answer =
      [](const std::string&, const nlohmann::json& args) -> std::expected<nlohmann::json, std::string> {
    return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", "ok"}}})}, {"echo", args}};
  };
  std::function<std::expected<A2aTaskOutcome, std::string>(const std::string& task)> agent_answer =
      [](const std::string& task) -> std::expected<A2aTaskOutcome, std::string> {
    return A2aTaskCompleted{"done: " + task, nlohmann::json("done: " + task)};
  };
  std::function<std::expected<A2aTaskOutcome, std::string>(const std::string& action)> resume_answer =
      [](const std::string& action) -> std::expected<A2aTaskOutcome, std::string> {
    return A2aTaskCompleted{"resumed: " + action, nlohmann::json("resumed")};
  };
  // While true, every call waits for release() (bounded by a deadline).
  bool hold_calls = false;

  // A server with an empty list answers with no tools, while one without an entry is an error.
  // This call is neither counted nor recorded.
  std::expected<std::vector<McpToolRecord>, std::string> server_tools(const McpServerRecord& server) const override {
    const auto it = server_tool_lists.find(server.id);
    if (it == server_tool_lists.end()) return std::unexpected("MCP server '" + server.name + "' is not running");
    return it->second;
  }

  std::expected<nlohmann::json, std::string> call_tool(const McpServerRecord& server, const std::string& tool_name,
                                                       const nlohmann::json& arguments,
                                                       const async::CancellationToken&) const override {
    // The guard needs a name so that it lives until the answer is returned. It comes before
    // record(), so a held call is counted by running() but does not yet show in calls(). If
    // mcp_answer throws, its destructor still lowers the count.
    Running running(*this);
    record({server.id, tool_name, arguments});
    return mcp_answer(tool_name, arguments);
  }

  std::expected<std::vector<A2aAgentCardSummary>, std::string> agent_cards(
      const std::vector<A2aAgentRecord>& agents) const override {
    std::vector<A2aAgentCardSummary> out;
    for (const auto& agent : agents) {
      if (auto it = cards.find(agent.id); it != cards.end()) out.push_back(it->second);
    }
    return out;
  }

  std::expected<A2aTaskOutcome, std::string> call_agent(const A2aAgentRecord& agent, const std::string& task,
                                                        const std::optional<std::string>& context,
                                                        const std::optional<std::string>& criteria,
                                                        const std::optional<nlohmann::json>& metadata,
                                                        const async::CancellationToken&) const override {
    Running running(*this);
    nlohmann::json args = {{"task", task}};
    // Absent optionals are stored as explicit nulls, because reading a missing key with operator[]
    // on a const json object is undefined behaviour.
    args["context"] = context ? nlohmann::json(*context) : nlohmann::json(nullptr);
    args["successCriteria"] = criteria ? nlohmann::json(*criteria) : nlohmann::json(nullptr);
    args["metadata"] = metadata ? *metadata : nlohmann::json(nullptr);
    record({agent.id, "call_agent", args});
    return agent_answer(task);
  }

  std::expected<A2aTaskOutcome, std::string> resume_run_control(const A2aAgentRecord& agent,
                                                                const records::A2aRunControlRequest& request,
                                                                const std::string& action,
                                                                const async::CancellationToken&) const override {
    Running running(*this);
    // Of the request, just the task id is recorded.
    record({agent.id, "resume_run_control", {{"action", action}, {"taskId", request.task_id}}});
    return resume_answer(action);
  }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // A high-water mark over the life of the object; it is not reset between batches.
  std::size_t max_concurrent() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Waits until `count` calls are held at once (or the deadline passes).
  bool wait_running(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // False means the deadline passed with fewer than `count` calls running.
    return changed_.wait_for(lock, limit, [&] { return running_ >= count; });
  }
  // Works once for the whole object: released_ is not set back, so later calls pass straight
  // through even while hold_calls is still true.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Counts one call from construction to destruction, which also covers the time its scripted
  // answer takes.
  struct Running {
    explicit Running(const FakeRuntime& rt) : rt_(rt) {
      std::unique_lock lock(rt_.mutex_);
      ++rt_.running_;
      rt_.max_running_ = std::max(rt_.max_running_, rt_.running_);
      // Wakes wait_running, which waits for this count to rise.
      rt_.changed_.notify_all();
      // Waiting gives up the mutex, so further calls can enter and be counted. After ten seconds
      // the call goes on unreleased, so a failed test ends instead of hanging.
      if (rt_.hold_calls) rt_.changed_.wait_for(lock, std::chrono::seconds(10), [&] { return rt_.released_; });
    }
    ~Running() {
      std::lock_guard lock(rt_.mutex_);
      --rt_.running_;
      rt_.changed_.notify_all();
    }
    const FakeRuntime& rt_;
  };

  void record(RecordedCall call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Mutable because the runtime interfaces declare their methods const, yet each counted call
  // changes this state.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<RecordedCall> calls_;
  mutable std::size_t running_ = 0;
  mutable std::size_t max_running_ = 0;
  bool released_ = false;
};

}  // namespace morvane::tools::test
