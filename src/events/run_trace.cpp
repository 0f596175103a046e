/*
 * Turns a run's state change into a runtime event and publishes it through the publisher's hub.
 * The scope variant decides whether the event is filed under chat or process. The hub adds id and
 * timestamp afterwards, so the built event still has both empty.
 */
#include "events/run_trace.hpp"

#include "utils/text.hpp"

namespace morvane::events {

namespace {
constexpr std::size_t kTraceErrorLimit = 240;
}

RuntimeEvent build_run_trace(const std::string& code, const std::string& run_id, const std::string& status,
                             const std::optional<std::string>& error, const RunTraceScope& scope) {
  RuntimeEvent event;
  event.code = code;
  event.status = status;
  event.kind = status == "running" ? "trace" : "diagnostic";
  if (const auto* chat = std::get_if<ChatTraceScope>(&scope)) {
    event.category = "chat";
    event.source = "chat_runtime";
    event.conversation_id = chat->conversation_id;
    // The run id goes into a different field per scope, here execution_run_id and below
    // process_run_id; correlation_id gets it in both cases.
    event.execution_run_id = run_id;
  } else {
    const auto& process = std::get<ProcessTraceScope>(scope);
    event.category = "process";
    event.source = "process_runtime";
    event.conversation_id = process.conversation_id;
    event.process_run_id = run_id;
    event.node_run_id = process.node_run_id;
  }
  event.correlation_id = run_id;
  event.attributes = nlohmann::json::object();
  event.attributes["runId"] = run_id;
  // A status of "running" also gives false, so false alone does not mean failure.
  event.attributes["ok"] = status == "completed" || status == "waiting";
  event.attributes["error"] =
      error ? nlohmann::json(compact_text(*error, kTraceErrorLimit)) : nlohmann::json(nullptr);
  return event;
}

void record_run_trace(const ProgressPublisher& publisher, const std::string& code, const std::string& run_id,
                      const std::string& status, const std::optional<std::string>& error,
                      const RunTraceScope& scope) {
  publisher.hub().publish_runtime_event(build_run_trace(code, run_id, status, error, scope));
}

}  // namespace morvane::events
