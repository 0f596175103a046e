#pragma once

// The built program under --headless for benchmarks: requests answered in
// order, events waited for, and its output read while waiting so that its
// diagnostics never fill the pipe.

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"

#include "bench_check.hpp"

namespace morvane::bench {

class HeadlessProgram {
 public:
  static constexpr std::chrono::milliseconds kBound{20000};

  using Env = std::vector<std::pair<std::string, std::string>>;

  // `extra` adds to, or replaces, the test environment's variables.
  explicit HeadlessProgram(const std::filesystem::path& home, const Env& extra = {})
      : child_(morvane::app::testing::kProgram, {"--headless"}, with(morvane::app::testing::program_env(home), extra)) {}

  ~HeadlessProgram() {
    child_.close_stdin();
    child_.wait_exit(kBound);
  }

  nlohmann::json value(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json line = answer(command, args);
    if (line["ok"] != true) fail(command + ": " + line.dump());
    return line["value"];
  }

  // The whole answer line, a refusal included.
  nlohmann::json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = ++next_id_;
    child_.write(nlohmann::json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
    std::deque<nlohmann::json> seen;  // events that came before the answer, kept for wait_event
    for (;;) {
      nlohmann::json line = next();
      if (line.contains("id") && line["id"] == id) {
        early_.insert(early_.begin(), seen.begin(), seen.end());
        return line;
      }
      if (line.contains("event")) seen.push_back(std::move(line));
    }
  }

  // Waits until `ready`, reading the program's output meanwhile: its
  // diagnostics must not fill the pipe and stop it.
  template <class Ready>
  bool pump_until(Ready&& ready, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto line = child_.read_line(std::chrono::milliseconds(20))) early_.push_back(nlohmann::json::parse(*line));
    }
    return true;
  }

  pid_t pid() const { return child_.pid(); }

  // Diagnostic bytes read from the program so far.
  std::size_t error_bytes() const { return child_.stderr_text().size(); }

  std::string errors() const {
    const auto& text = child_.stderr_text();
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }

  // The next event of that name whose payload passes `match`.
  template <class Match>
  nlohmann::json wait_event(const std::string& name, Match&& match) {
    for (;;) {
      nlohmann::json line = next();
      if (line.contains("event") && line["event"] == name && match(line["payload"])) return line["payload"];
    }
  }

 private:
  static Env with(Env base, const Env& extra) {
    for (const auto& [name, value] : extra) {
      auto same = std::find_if(base.begin(), base.end(), [&](const auto& entry) { return entry.first == name; });
      if (same != base.end()) same->second = value;
      else base.emplace_back(name, value);
    }
    return base;
  }

  nlohmann::json next() {
    if (!early_.empty()) {
      nlohmann::json line = std::move(early_.front());
      early_.pop_front();
      return line;
    }
    auto line = child_.read_line(kBound);
    if (!line) fail("no output from the program: " + errors());
    return nlohmann::json::parse(*line);
  }

  app::testing::ChildProcess child_;
  int next_id_ = 0;
  std::deque<nlohmann::json> early_;  // lines read while waiting for something else
};

}  // namespace morvane::bench
