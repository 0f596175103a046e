#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::events {

// A diagnostic or trace record of the back end. Held in memory only.
struct RuntimeEvent {
  std::string id;         // "rtevt-…", set when published
  std::string timestamp;  // UTC RFC 3339, set when published
  std::string code;       // e.g. "service.task_exited"
  std::string category;   // "health", "tool_call", "model_turn", "chat", "process", …
  std::string source;     // "task_supervisor", "chat_runtime", "process_runtime", …
  std::string kind;       // "diagnostic", "trace" or "user"
  std::string status;     // "running", "completed", "failed", …
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> conversation_id;
  std::optional<std::string> execution_run_id;
  std::optional<std::string> process_run_id;
  std::optional<std::string> node_run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> progress_entry_id;
  std::optional<std::string> call_id;
  std::optional<std::string> correlation_id;
  nlohmann::json attributes = nlohmann::json::object();

  bool operator==(const RuntimeEvent&) const = default;
};

}  // namespace morvane::events
