/*
 * Turns changes of a chat run and its steps into progress records and sends them out twice: as a
 * runtime event on the hub and as a JSON delta to the front end. Run reports are built from a
 * status and a title, step reports from the step's fields. Step ids are remembered per step key in
 * the context, so a later phase updates the row its start made. Where a function here both builds
 * and emits a delta, it holds the conversation's stream across the two, which keeps deltas in the
 * order they were built.
 */
#include "app/chat_runtime/chat_progress.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "events/runtime_event.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::app {
namespace {

// Narrows free status text to the four values a progress record shows. "failed" stays as it is,
// while an unlisted one such as "queued" becomes "running".
std::string progress_status_of(std::string_view status) {
  if (status == "failed" || status == "waiting" || status == "completed") return std::string(status);
  return "running";
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// A clock failure is not reported: the start time is then empty, and a "running" record gets the
// id "progress--running".
chat::ProgressEventRecord emit_run_progress(const std::string& status, const std::string& title,
                                            const std::optional<std::string>& detail) {
  return emit_run_progress(status, title, detail, utc_timestamp_now().value_or(""));
}

// Builds a run-level record that belongs to no stored step. The id comes from the start time and
// the raw status, so two reports with the same time and status share an id, whatever their titles.
chat::ProgressEventRecord emit_run_progress(const std::string& status, const std::string& title,
                                            const std::optional<std::string>& detail, std::string started_at) {
  chat::ProgressEventRecord item;
  item.started_at = std::move(started_at);
  item.title = std::string(trim_unicode_whitespace(title));
  if (item.title.empty()) item.title = "Working";
  item.id = fmt::format("progress-{}-{}", item.started_at, status);
  const std::string lower = ascii_lower(item.title);
  // The kind is guessed from the title unless the status is "waiting", which always means
  // approval. Approval is tested before thinking, so a title with both words counts as approval.
  // "Executing approved action" ends up as "system", because "approved" does not contain
  // "approval".
  if (status == "waiting" || lower.find("approval") != std::string::npos) {
    item.kind = "approval";
  } else if (lower.find("thinking") != std::string::npos || lower.find("planning") != std::string::npos) {
    item.kind = "thinking";
  } else {
    item.kind = "system";
  }
  item.status = progress_status_of(status);
  if (detail) {
    std::string trimmed(trim_unicode_whitespace(*detail));
    if (!trimmed.empty()) item.detail = std::move(trimmed);
  }
  return item;
}

// Maps a step to the record that shows it, keeping the step id as the record id so that successive
// reports of one step refer to the same entry.
chat::ProgressEventRecord progress_step_kind(const std::string& step_id, const chat::StepFields& step) {
  chat::ProgressEventRecord item;
  item.id = step_id;
  // Tested ahead of the step type, so a "tool_call" step for one of these two tools is shown as
  // "system". An absent server or tool name compares unequal and falls through to the type.
  const bool system_tool = step.server_name == "system" &&
                           (step.tool_name == "internal.read_skill" || step.tool_name == "internal.capabilities_search");
  if (system_tool) {
    item.kind = "system";
  } else if (step.step_type == "approval") {
    item.kind = "approval";
  } else if (step.step_type == "orchestrator") {
    item.kind = "thinking";
  } else if (step.step_type == "tool_call") {
    item.kind = "tool_call";
  } else {
    item.kind = "system";
  }
  item.status = progress_status_of(step.status);
  item.title = step.title;
  item.started_at = step.started_at;
  // Trimming only decides whether there is any detail; the text itself is kept with its outer
  // whitespace, unlike in `emit_run_progress`.
  if (!trim_unicode_whitespace(step.detail).empty()) item.detail = step.detail;
  // Server "system" with tool "internal.read_skill" gives "system.internal.read_skill"; with one
  // name missing, the other stands alone, and with neither the label stays unset.
  if (step.server_name && step.tool_name) {
    item.actor_label = fmt::format("{}.{}", *step.server_name, *step.tool_name);
  } else if (step.server_name) {
    item.actor_label = step.server_name;
  } else if (step.tool_name) {
    item.actor_label = step.tool_name;
  }
  return item;
}

namespace {

// Sends the hub's half of a report. The run id doubles as the correlation id, which ties all
// events of one run together. Absent texts are sent as JSON null, so the attribute keys are the
// same for each event.
void publish_progress_event(const ChatRuntime& runtime, const std::string& conversation_id, const std::string& run_id,
                            const std::string& action, const std::optional<std::string>& error,
                            const chat::ProgressEventRecord& item) {
  events::RuntimeEvent event;
  event.code = "progress." + item.kind;
  event.category = "progress";
  event.source = "chat_runtime";
  event.kind = "user";
  event.status = item.status;
  event.conversation_id = conversation_id;
  event.execution_run_id = run_id;
  event.progress_entry_id = item.id;
  event.correlation_id = run_id;
  event.attributes = {{"title", item.title},
                      {"detail", optional_text(item.detail)},
                      {"actorLabel", optional_text(item.actor_label)},
                      {"action", action},
                      {"error", optional_text(error)}};
  runtime.progress.hub().publish_runtime_event(std::move(event));
}

chat::ProgressReport item_report(const std::string& conversation_id, const std::string& run_id,
                                 const std::string& status, const std::string& action,
                                 const std::optional<std::string>& error, const chat::ProgressEventRecord& item) {
  return chat::ProgressReport{.conversation_id = conversation_id,
                              .run_id = run_id,
                              .status = status,
                              .action = action,
                              .progress_event = item,
                              .error = error};
}

// The report is built first because it reads the step and its id, which are both moved into the
// result afterwards. The report's run status is "running" even when the step itself has failed or
// completed.
PreparedStep step_as_written(const ProgressStepContext& context, std::string step_id, bool insert,
                             chat::StepFields step) {
  chat::ProgressReport report = item_report(context.conversation_id, context.run_id, "running", step.title,
                                            std::nullopt, progress_step_kind(step_id, step));
  return PreparedStep{.step_id = std::move(step_id), .insert = insert, .step = std::move(step),
                      .report = std::move(report)};
}

}  // namespace

// Publishes the event first, then builds and emits the delta under the conversation's stream lock.
void build_progress_delta(const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id,
                          const std::string& run_id, const std::string& status, const std::string& action,
                          const std::optional<std::string>& error, const chat::ProgressEventRecord& item) {
  publish_progress_event(runtime, conversation_id, run_id, action, error, item);
  // Kept until the function returns, so no other holder of this stream can emit between the
  // building of this delta and its sending.
  const auto held = runtime.progress.hold_stream(conversation_id);
  auto payload = chat::build_progress_delta(runtime.db, runtime.progress,
                                            item_report(conversation_id, run_id, status, action, error, item));
  // Progress is best effort here: a delta that cannot be built is dropped without telling the
  // caller, though the event has already gone out.
  if (!payload) return;
  app.emit_json(kProgressEvent, json::to_json_text(*payload));
}

// The title serves both as the record's title and as the report's action.
void mark_run_progress(const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id,
                       const std::string& run_id, const std::string& status, const std::string& title,
                       const std::optional<std::string>& detail) {
  const chat::ProgressEventRecord item = emit_run_progress(status, title, detail);
  build_progress_delta(runtime, app, conversation_id, run_id, status, title, detail, item);
}

// Reads the view and the delta in the caller's transaction and sends nothing;
// `publish_run_start_report` sends the result later. Splitting the two keeps the emitting out of
// the transaction. The same `item` must go to both, or the event and the delta would describe
// different entries.
std::expected<chat::StateWithDelta, std::string> read_run_start_report(db::Transaction& tx,
                                                                       const ChatRuntime& runtime,
                                                                       const chat::ChatRunStart& start,
                                                                       const chat::ProgressEventRecord& item) {
  return chat::read_state_with_delta(
      tx, item_report(start.conversation_id, start.run_id, "running", chat::kPlanningSummary, std::nullopt, item),
      runtime.progress);
}

chat::ConversationView publish_run_start_report(const ChatRuntime& runtime, const AppHandle& app,
                                                const chat::ChatRunStart& start,
                                                const chat::ProgressEventRecord& item, chat::StateWithDelta read) {
  publish_progress_event(runtime, start.conversation_id, start.run_id, chat::kPlanningSummary, std::nullopt, item);
  app.emit_json(kProgressEvent, json::to_json_text(read.delta));
  return std::move(read.view);
}

namespace {

// Tells the end's report from the latest run it was read with.
chat::EndReportOf end_report_of(RunEndReport& out, const std::string& conversation_id, const std::string& run_id) {
  // Captures `out` by reference but copies the ids, so the report object must outlive each call of
  // this function. A missing latest run counts as completed.
  return [&out, conversation_id, run_id](const std::optional<chat::RunRecord>& latest) {
    out.waiting = latest && latest->status == "waiting";
    const std::string status = out.waiting ? "waiting" : "completed";
    const std::string title = out.waiting ? "Waiting for approval" : "Run completed";
    out.item = emit_run_progress(status, title, std::nullopt);
    return item_report(conversation_id, run_id, status, title, std::nullopt, out.item);
  };
}

}  // namespace

// Only reads; `publish_run_end` sends the result. The waiting flag and the item are filled in by
// the callback while the delta is read, and the callback points into the local `out`, so it has to
// run before this function returns.
RunEndReport read_run_end(db::Transaction& tx, const ChatRuntime& runtime, const std::string& conversation_id,
                          const std::string& run_id) {
  RunEndReport out;
  out.end = chat::read_end_progress_delta(tx, runtime.progress, conversation_id,
                                          end_report_of(out, conversation_id, run_id));
  return out;
}

// Returns true when the run has stopped to wait for approval and false when it is complete. A
// failed read publishes nothing at all.
std::expected<bool, std::string> publish_run_end(const ChatRuntime& runtime, const AppHandle& app,
                                                 const std::string& conversation_id, const std::string& run_id,
                                                 RunEndReport report) {
  if (!report.end) return std::unexpected(std::move(report.end.error()));
  // The runtime event goes out before the delta, as for any other report.
  publish_progress_event(runtime, conversation_id, run_id, report.end->report.action, std::nullopt, report.item);
  // The delta may be absent even after a successful read; then only the event is sent.
  if (report.end->delta) app.emit_json(kProgressEvent, json::to_json_text(*report.end->delta));
  return report.waiting;
}

// Chooses the step's id and whether its row is new, without writing anything. For key "k", a start
// makes an id with `insert` true; a later phase for "k" finds that id and gets `insert` false. A
// later phase whose key was never started makes its own id and inserts, so no step is lost for
// want of a start.
std::expected<PreparedStep, std::string> prepare_chat_progress_step(ProgressStepContext& context, StepPhase phase,
                                                                    const std::string& step_key,
                                                                    const chat::StepFields& step) {
  auto token = context.runtime->executions.execution_token(context.run_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // Checked before an id is made, so a step refused because its run was stopped leaves no entry in
  // `step_ids`.
  if (token->is_cancelled()) return std::unexpected(std::string(kRunStoppedBeforeTurn));
  std::string step_id;
  bool insert = true;
  if (phase == StepPhase::Started) {
    step_id = new_prefixed_id(chat::kStepIdPrefix);
    // Overwrites an earlier id under the same key: a step started again gets a new row, and later
    // phases go to that one.
    context.step_ids[step_key] = step_id;
  } else {
    auto known = context.step_ids.find(step_key);
    insert = known == context.step_ids.end();
    if (insert) {
      step_id = new_prefixed_id(chat::kStepIdPrefix);
      context.step_ids[step_key] = step_id;
    } else {
      step_id = known->second;
    }
  }
  return step_as_written(context, std::move(step_id), insert, step);
}

// The id is not entered in `step_ids`, so a later phase cannot find this step by key; the caller
// has to keep the id from the result.
PreparedStep new_started_step(const ProgressStepContext& context, chat::StepFields step) {
  return step_as_written(context, new_prefixed_id(chat::kStepIdPrefix), true, std::move(step));
}

void publish_chat_progress_step(const ProgressStepContext& context, const PreparedStep& prepared,
                                const std::optional<records::AgentProgressPayload>& delta) {
  // The dereference relies on the step having come from `step_as_written`, whose report always
  // carries a progress event.
  publish_progress_event(*context.runtime, context.conversation_id, context.run_id, prepared.step.title, std::nullopt,
                         *prepared.report.progress_event);
  if (delta) context.app.emit_json(kProgressEvent, json::to_json_text(*delta));
}

namespace {

using StepDelta = std::expected<std::optional<records::AgentProgressPayload>, std::string>;

// The step's row and the delta that shows it come from one job.
StepDelta record_prepared_step(const ProgressStepContext& context, const PreparedStep& prepared, StepPhase phase) {
  return chat::record_step_with_delta(context.runtime->db, context.runtime->progress, prepared.step_id, context.run_id,
                                      prepared.step, phase == StepPhase::Started, prepared.insert, prepared.report);
}

}  // namespace

// Writes a step in a job of its own and publishes it at once. `ride_chat_progress_step` is the
// variant that lets the write join another transaction.
std::expected<void, std::string> emit_chat_progress_step(ProgressStepContext& context, StepPhase phase,
                                                         const std::string& step_key, const chat::StepFields& step) {
  auto prepared = prepare_chat_progress_step(context, phase, step_key, step);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Taken before the write and released on return, after publishing, so the order of a
  // conversation's rows and of its deltas agree.
  const auto held = context.runtime->progress.hold_stream(context.conversation_id);
  auto payload = record_prepared_step(context, *prepared, phase);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Reached only when the row was written, so a step that failed to be stored is never shown.
  publish_chat_progress_step(context, *prepared, *payload);
  return {};
}

// Prepares a step whose write rides in a transaction run by someone else. The caller gets two
// functions: `write` for use inside that transaction and `finish` for afterwards, which publishes.
// The stream is locked already when this returns and stays so until `finish` runs or the last copy
// of it is destroyed, so the rider should not be kept longer than needed.
std::expected<orchestrator::ProgressRider, std::string> ride_chat_progress_step(ProgressStepContext& context,
                                                                              StepPhase phase,
                                                                              const std::string& step_key,
                                                                              const chat::StepFields& step) {
  auto prepared = prepare_chat_progress_step(context, phase, step_key, step);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  struct Ridden {
    PreparedStep prepared;
    std::unique_lock<std::mutex> held;
    std::optional<StepDelta> written;
  };
  // Shared between the two functions because the lock in it can be moved but not copied.
  auto ridden = std::make_shared<Ridden>(
      Ridden{std::move(*prepared), context.runtime->progress.hold_stream(context.conversation_id), std::nullopt});
  orchestrator::ProgressRider rider;
  // The job holds no share of the step: the stream is let go on this thread.
  rider.write = [weak = std::weak_ptr<Ridden>(ridden), progress = context.runtime->progress,
                 run_id = context.run_id](db::Transaction& tx) -> std::expected<void, std::string> {
    const auto ridden = weak.lock();
    if (!ridden) return std::unexpected(std::string("the step was dropped before its write"));
    const PreparedStep& p = ridden->prepared;
    // The outcome is kept for `finish`, which publishes from it; `write` itself only reports
    // success or failure to the transaction's owner.
    ridden->written = chat::write_step_with_delta(tx, progress, p.step_id, run_id, p.step, p.insert, p.report);
    // The error is copied, not moved, since `finish` still has to return it.
    if (!*ridden->written) return std::unexpected(ridden->written->error());
    return {};
  };
  // Holds `context` by reference, so the context must outlive the rider.
  rider.finish = [ridden, &context, phase]() -> std::expected<void, std::string> {
    // Moving the lock into a local releases the stream when this call ends, on the error paths
    // too, rather than when the last copy of the rider goes.
    const auto held = std::move(ridden->held);
    // An empty `written` means that `write` never got to the step, so it is recorded now in a job
    // of its own. Otherwise the stored outcome is used and the row is not written twice.
    StepDelta payload = ridden->written ? std::move(*ridden->written) : record_prepared_step(context, ridden->prepared, phase);
    if (!payload) return std::unexpected(std::move(payload.error()));
    publish_chat_progress_step(context, ridden->prepared, *payload);
    return {};
  };
  return rider;
}

}  // namespace morvane::app
