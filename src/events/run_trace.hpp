#pragma once

#include <optional>
#include <string>
#include <variant>

#include "events/progress_publisher.hpp"

namespace morvane::events {

struct ChatTraceScope {
  std::string conversation_id;
};

struct ProcessTraceScope {
  std::optional<std::string> conversation_id;
  std::optional<std::string> node_run_id;
};

using RunTraceScope = std::variant<ChatTraceScope, ProcessTraceScope>;

// Publishes the runtime event of a chat or process run state change: kind
// "trace" while running, "diagnostic" otherwise; attributes "runId", "ok"
// (completed or waiting) and "error" (cut to 240 characters, or null).
void record_run_trace(const ProgressPublisher& publisher, const std::string& code, const std::string& run_id,
                      const std::string& status, const std::optional<std::string>& error,
                      const RunTraceScope& scope);

// The event record_run_trace publishes, before its id and time are set.
RuntimeEvent build_run_trace(const std::string& code, const std::string& run_id, const std::string& status,
                             const std::optional<std::string>& error, const RunTraceScope& scope);

}  // namespace morvane::events
