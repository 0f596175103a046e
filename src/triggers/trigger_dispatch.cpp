/*
 * Turns a firing into process runs by way of stored events. fire_trigger writes a queued event for
 * each enabled binding and runs a dispatch pass after each insert. A pass claims events one by one
 * under the service's worker id, and a claimed event starts a run or is finished as skipped or
 * failed. The steps share their state through the event rows, and a claim names no event, so a
 * pass can also pick up events that the current firing did not insert.
 */
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/hidden_thread.hpp"
#include "triggers/dispatch_claims.hpp"
#include "triggers/trigger_bindings.hpp"
#include "triggers/trigger_events.hpp"
#include "triggers/trigger_rows.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

// The text of the run's one seed message: the firing, keys in ascending
// order at every depth, two spaces a level.
std::string seed_content(const TriggerEventRecord& event, const TriggerRecord& trigger) {
  // Absent values become JSON null rather than being left out, so all six keys are present in the
  // text. Each inner pair begins with a string, which is what makes nlohmann build an object here
  // and not an array; its default object type then sorts the keys.
  const nlohmann::json firing = {
      {"payload", event.payload.value_or(nlohmann::json())},
      {"sourceEventName", event.source_event_name ? nlohmann::json(*event.source_event_name) : nlohmann::json()},
      {"sourceKind", event.source_kind},
      {"triggerEventId", event.id},
      {"triggerId", trigger.id},
      {"triggerName", trigger.name},
  };
  // A blank line parts the fixed first line from the JSON. Without a payload the object opens with
  // "payload": null.
  return fmt::format("{}\n\n{}", kSeedFirstLine, firing.dump(2));
}

// Closes the event with the reason as its text. A skip that is stored counts as success, so the
// pass goes on to the next event; only a clock or storage error ends it.
std::expected<void, std::string> skip_event(const TriggerService& service, const std::string& event_id,
                                            const char* reason) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return finish_trigger_event(service.db, event_id, "skipped", std::string(reason), *now);
}

// One claimed event to its run, or to "skipped" or "failed".
std::expected<void, std::string> dispatch_claimed(const TriggerService& service, const process::RunEmit& emit,
                                                  const std::string& event_id) {
  // The claim record carries no payload, source or trigger id, so the full event is read before
  // anything is decided.
  auto event = load_trigger_event(service.db, event_id);
  if (!event) return std::unexpected(std::move(event.error()));
  // The checks run from the event's own binding id to the binding row, its enabled flag and the
  // trigger id. The first one that fails picks the stored reason, so reordering them changes what
  // users read.
  if (!event->binding_id) return skip_event(service, event->id, kNoBindingIdentity);
  auto binding = load_trigger_binding(service.db, *event->binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // Two layers: the outer result reports a storage error, which ends the pass, while an empty
  // inner optional means the binding row no longer exists, which only skips this event.
  if (!*binding) return skip_event(service, event->id, kBindingGone);
  // fire_trigger tests this flag when it inserts the event; the binding may have been disabled
  // between then and the claim.
  if (!(*binding)->enabled) return skip_event(service, event->id, kBindingDisabled);
  if (!event->trigger_id) return skip_event(service, event->id, kTriggerGone);
  auto trigger = load_trigger_row(service.db, *event->trigger_id);
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  // Tested after the skip checks, so events that need no run can still be closed when there is no
  // runner. The event itself is left as claimed.
  if (!service.processes) return std::unexpected(std::string(process::kRunnerCannotStart));

  // Only a failure of the launch itself ends the event; the others end the
  // pass and leave the claim to lapse.
  std::optional<std::string> launch_error;
  // The callback captures locals by reference and launch_error is read right after the call, so
  // this relies on the callback having finished by the time the call returns.
  auto launched = process::launch_in_titled_hidden_thread(
      *service.processes, kTriggeredThreadTitle,
      [&](const std::string& thread_id) -> std::expected<process::ProcessRunDetail, std::string> {
        auto created_at = utc_timestamp_now();
        // launch_error stays empty on this path, so a clock failure is handled as an error of the
        // pass and does not mark the event as failed.
        if (!created_at) return std::unexpected(std::move(created_at.error()));
        records::MessageRecord seed{.id = new_prefixed_id("msg"),
                                    .role = "user",
                                    .kind = "user",
                                    .agent_name = "trigger",
                                    .content = seed_content(*event, *trigger),
                                    .created_at = std::move(*created_at),
                                    .attachments = {}};
        // Process, version and start values come from the binding as it is now, not from the
        // copies the event took when it was fired. The event id goes along to tie the run to its
        // event.
        auto run = process::launch_process_run(
            *service.processes, emit,
            records::StartProcessRunInput{.workspace_thread_id = thread_id,
                                          .process_id = (*binding)->process_id,
                                          .process_version = (*binding)->process_version,
                                          .start_input_values = (*binding)->start_input_values,
                                          .trigger_event_id = event->id},
            process::RunSeeds{.messages = {std::move(seed)}, .artifacts = {}});
        // Copied, not moved, because the same result is still returned to the thread helper.
        if (!run) launch_error = run.error();
        return run;
      });
  if (!launched) {
    if (!launch_error) return std::unexpected(std::move(launched.error()));
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // Once the failure is stored this returns success, so one event whose launch fails does not
    // keep the pass from reaching the next.
    return finish_trigger_event(service.db, event->id, "failed", *launch_error, *now);
  }
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return mark_trigger_event_dispatched(service.db, event->id, service.worker_id, launched->second.run.id, *now);
}

}  // namespace

// Each call makes a new worker id, while copies of one service share it and claim under the same
// name. The process runner may be null: events can still be stored and skipped, but a dispatch
// that reaches the launch returns an error.
TriggerService new_trigger_service(db::DbHandle db, std::shared_ptr<const process::ProcessRunner> processes,
                                   secrets::SecretStore secrets,
                                   std::optional<connections::InternalToolService> internal_tools,
                                   events::EventHub events) {
  return TriggerService{.worker_id = new_prefixed_id(kWorkerIdPrefix),
                        .processes = std::move(processes),
                        .db = std::move(db),
                        .secrets = std::move(secrets),
                        .internal_tools = std::move(internal_tools),
                        .events = std::move(events)};
}

// Runs until no event can be claimed, which is the normal, successful end. The clock is read again
// for each claim, so a long pass does not hand later claims an old time. The first error stops the
// loop and leaves the remaining events to another pass.
std::expected<void, std::string> dispatch_trigger_event(const TriggerService& service, const process::RunEmit& emit) {
  for (;;) {
    auto claimed = claim_trigger_event(service.db, service.worker_id, unix_seconds_now(), kClaimLeaseSeconds);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return {};
    if (auto done = dispatch_claimed(service, emit, (*claimed)->id); !done) return done;
  }
}

// Returns the events in the order the bindings were listed. With three bindings of which the
// second is disabled, two events are stored, two passes run and two records come back. An error
// part way returns only the error, though events inserted before it remain stored.
std::expected<std::vector<TriggerEventRecord>, std::string> fire_trigger(const TriggerService& service,
                                                                         const process::RunEmit& emit,
                                                                         const TriggerRecord& trigger,
                                                                         const FiringSource& source) {
  auto bindings = list_trigger_bindings_for_trigger(service.db, trigger.id);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  std::vector<TriggerEventRecord> events;
  for (const auto& binding : *bindings) {
    if (!binding.enabled) continue;
    auto inserted = insert_trigger_event(service.db, NewTriggerEvent{.trigger_id = trigger.id,
                                                                     .binding_id = binding.id,
                                                                     .process_id = binding.process_id,
                                                                     .process_version = binding.process_version,
                                                                     .status = "queued",
                                                                     .source_kind = source.source_kind,
                                                                     .source_event_name = source.source_event_name,
                                                                     .payload = source.payload,
                                                                     .origin_trigger_event_id = source.origin_trigger_event_id,
                                                                     .origin_process_run_id = source.origin_process_run_id});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Published only after the insert has succeeded, so the id it carries already belongs to a
    // stored event.
    service.events.publish_app_event(kDispatchWake, inserted->id);
    if (auto pass = dispatch_trigger_event(service, emit); !pass) return std::unexpected(std::move(pass.error()));
    // The inserted record is a snapshot with status "queued". The pass may have changed the row
    // since, so it is read again to return its present status and run id.
    auto reread = load_trigger_event(service.db, inserted->id);
    if (!reread) return std::unexpected(std::move(reread.error()));
    events.push_back(std::move(*reread));
  }
  return events;
}

}  // namespace morvane::triggers
