/*
 * Tells listeners what happens in a process run: runtime events and app envelopes go to the
 * progress hub, and a JSON payload built from the stored state goes to the emit callback. Progress
 * reaches the hub first; the run's stream is then held while its state is read, numbered and
 * emitted. The functions return nothing, so a failed lookup here shortens or skips a message and
 * is not reported to the caller.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/run_trace.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/run_reads.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::process::detail {
namespace {

// Gives a quoted and escaped JSON string, which the hand-built payload below needs. The text must
// be valid UTF-8, because dump() throws otherwise.
std::string text_value(const std::string& text) { return nlohmann::json(text).dump(); }

// An absent record becomes the literal null, so its key stays in the payload.
template <class T>
std::string optional_record(const std::optional<T>& value) {
  return value ? morvane::json::to_json_text(*value) : std::string("null");
}

}  // namespace

// The status and action come from the caller, but the run and node run in the payload are read
// from the database, so a change must be stored before it is announced here.
void emit_process_run_progress(const ProcessRunner& runner, const RunEmit& emit, const std::string& workspace_thread_id,
                               const std::string& run_id, const std::string& status, const std::string& action,
                               const std::optional<std::string>& error) {
  events::RuntimeEvent event;
  event.code = "progress.process";
  event.category = "progress";
  event.source = "process_runtime";
  event.kind = "user";
  event.status = status;
  event.conversation_id = workspace_thread_id;
  event.process_run_id = run_id;
  event.attributes = {{"action", action}, {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
  runner.progress.hub().publish_runtime_event(std::move(event));

  // held stays in scope until the function returns, so the read, the number and the emit all
  // happen under it. A read made before it could pair an older state with a later number.
  const auto held = runner.progress.hold_stream(run_id);
  auto projection = load_progress_projection(runner.db, run_id);
  // A failed read or an unknown run uses up no sequence number; the hub event has already gone out
  // by then.
  if (!projection || !*projection) return;
  const std::uint64_t sequence = runner.progress.next_stream_sequence(run_id);
  // The number is drawn before this test, so the run's sequence moves on even without a callback.
  if (!emit) return;
  // Keys in the order the page's type declares them.
  const std::string payload = fmt::format(
      R"({{"sequence":{},"runId":{},"workspaceThreadId":{},"status":{},"action":{},"run":{},"nodeRun":{},)"
      R"("waitingManualGate":{},"pendingCapabilityApproval":{},"error":{}}})",
      sequence, text_value(run_id), text_value(workspace_thread_id), text_value(status), text_value(action),
      morvane::json::to_json_text((*projection)->run), optional_record((*projection)->node_run),
      optional_record((*projection)->waiting_manual_gate), optional_record((*projection)->pending_capability_approval),
      error ? text_value(*error) : std::string("null"));
  (void)emit(kProgressEventName, payload);
}

void emit_process_outcome_event(const ProcessRunner& runner, const std::string& name,
                                const records::ProcessRunRecord& run, const std::optional<std::string>& error) {
  auto trigger_event = load_run_trigger_event(runner.db, run.id);
  events::AppEventEnvelope envelope;
  envelope.id = new_prefixed_id("appevt");
  envelope.name = name;
  // If the clock cannot be read the envelope still goes out, with an empty time.
  envelope.occurred_at = utc_timestamp_now().value_or(std::string());
  envelope.source = "process";
  envelope.subject_id = run.process_id;
  envelope.payload = {{"processId", run.process_id},
                      {"processTitle", run.process_title},
                      {"processVersion", run.process_version},
                      {"processRunId", run.id},
                      {"status", run.status},
                      {"summary", run.summary},
                      {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
  // A failed lookup and a run without a trigger event both leave the origin empty.
  envelope.origin_trigger_event_id = trigger_event ? *trigger_event : std::nullopt;
  envelope.origin_process_run_id = run.id;
  runner.progress.hub().publish_app_envelope(std::move(envelope));
}

void publish_node_trace(const ProcessRunner& runner, const std::string& code, const std::string& run_id,
                        const std::string& thread_id, const records::FlowNodeRecord& node, const std::string& status) {
  events::RuntimeEvent event;
  event.code = code;
  event.category = "process_node";
  event.source = "process_runtime";
  event.kind = "trace";
  event.status = status;
  event.conversation_id = thread_id;
  event.process_run_id = run_id;
  event.node_id = node.id;
  // The ok flag is true for "completed" alone, so "running" and "waiting" give false without
  // meaning a failure.
  event.attributes = {{"nodeId", node.id},
                      {"nodeLabel", node.label},
                      {"nodeType", node.type},
                      {"ok", status == "completed"},
                      {"error", nullptr}};
  runner.progress.hub().publish_runtime_event(std::move(event));
}

// The status is passed apart from the record: at a manual gate the run loop sends "waiting" while
// run.status is "waiting_manual_gate". The empty node_run_id ties the trace to the run as a whole.
void record_process_run_trace(const ProcessRunner& runner, const std::string& code,
                              const records::ProcessRunRecord& run, const std::string& status,
                              const std::optional<std::string>& error) {
  events::record_run_trace(runner.progress, code, run.id, status, error,
                           events::ProcessTraceScope{.conversation_id = run.workspace_thread_id, .node_run_id = {}});
}

}  // namespace morvane::process::detail
