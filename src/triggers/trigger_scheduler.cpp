/*
 * Runs the time-driven side of the triggers: a pass lists the triggers due at one timestamp,
 * handles each in turn, and writes its outcome with a newly computed fire time. Polling triggers
 * go through a load, observe, save and fire sequence, the others fire directly. A trigger's own
 * failure is returned as text and stored on its row, while a failing clock, listing or marking
 * call ends the pass with an error. The worker pass adds event dispatch after that, and the sleep
 * computation reads the earliest stored fire time to tell the caller how long to wait.
 */
#include "triggers/trigger_scheduler.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "triggers/fire_times.hpp"
#include "triggers/polling_source.hpp"
#include "triggers/scheduler_queries.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

// Reads the first four characters as a number, so "2031-05-01T00:00:00Z" gives 2031. A character
// that is not a digit resets the sum to 0.
int year_of(std::string_view timestamp) {
  int year = 0;
  for (char c : timestamp.substr(0, 4)) year = c >= '0' && c <= '9' ? year * 10 + (c - '0') : 0;
  return year;
}

// A null token means the pass cannot be cancelled.
bool cancelled(const async::CancellationToken* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

// Observes the source, keeps its new poll state, fires on a change. The
// failure text of the first step that failed.
std::optional<std::string> handle_polling(const TriggerService& service, const process::RunEmit& emit,
                                          const TriggerRecord& trigger, const async::CancellationToken* cancel) {
  auto state = load_trigger_poll_state(service.db, trigger.id);
  if (!state) return std::move(state.error());
  auto observed =
      evaluate_polling_source(service.internal_tools, trigger.config, state->cursor_json, state->response_hash, cancel);
  if (!observed) return std::move(observed.error());
  // The new state is saved before the change is looked at, so an unchanged poll keeps its cursor
  // and hash too. It also precedes the firing: if that fails, the saved state stays.
  if (auto saved = save_trigger_poll_state(service.db, trigger.id, observed->cursor_json, observed->response_hash); !saved)
    return std::move(saved.error());
  if (!observed->changed) return std::nullopt;
  auto fired = fire_trigger(service, emit, trigger,
                            FiringSource{.source_kind = "polling",
                                         .source_event_name = "polling.changed",
                                         .payload = std::move(observed->value),
                                         .origin_trigger_event_id = std::nullopt,
                                         .origin_process_run_id = std::nullopt});
  if (!fired) return std::move(fired.error());
  return std::nullopt;
}

// Fires without a condition, since being listed as due is enough. The payload carries the time the
// pass began, shared by all the timed triggers of that pass, not the trigger's own stored fire
// time.
std::optional<std::string> handle_timed(const TriggerService& service, const process::RunEmit& emit,
                                        const TriggerRecord& trigger, const std::string& pass_time) {
  auto fired = fire_trigger(service, emit, trigger,
                            FiringSource{.source_kind = trigger.kind,
                                         .source_event_name = std::nullopt,
                                         .payload = nlohmann::json{{"scheduledAt", pass_time}},
                                         .origin_trigger_event_id = std::nullopt,
                                         .origin_process_run_id = std::nullopt});
  // The returned events are not examined: only an error from fire_trigger itself counts as this
  // trigger's failure.
  if (!fired) return std::move(fired.error());
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> run_scheduler_pass(const TriggerService& service, const process::RunEmit& emit,
                                                    const async::CancellationToken* cancel) {
  auto pass_time = utc_timestamp_now();
  if (!pass_time) return std::unexpected(std::move(pass_time.error()));
  auto due = list_due_triggers(service.db, *pass_time);
  if (!due) return std::unexpected(std::move(due.error()));
  for (const TriggerRecord& trigger : *due) {
    // Stopping here counts as success. The triggers not yet reached keep their rows untouched.
    if (cancelled(cancel)) return {};
    const std::optional<std::string> failure = trigger.kind == "polling"
                                                   ? handle_polling(service, emit, trigger, cancel)
                                                   : handle_timed(service, emit, trigger, *pass_time);
    // A poll cut short by the shutdown is no failure of the trigger's own.
    if (failure && cancelled(cancel)) return {};
    // Counted from the clock after the handling, not from pass_time, so the time a slow poll or
    // launch took is already behind the next fire time.
    auto next = compute_next_fire_at(trigger.kind, trigger.config, std::chrono::system_clock::now());
    // The schedule error takes the place of the handling's result: the row ends "failed" with this
    // text even if the trigger has just fired.
    if (!next) {
      // Left enabled it would stay due and fire at every pass.
      if (auto marked = mark_trigger_unschedulable(service.db, trigger.id, next.error(), trigger.updated_at); !marked)
        return marked;
      continue;
    }
    auto marked = mark_trigger_fired(service.db, trigger.id, failure ? "failed" : "fired", failure, *next,
                                     trigger.updated_at);
    // A row that could not be written ends the pass, unlike a failed firing, after which the loop
    // goes on to the next trigger.
    if (!marked) return marked;
  }
  return {};
}

std::expected<void, std::string> run_trigger_pass(const TriggerService& service, const process::RunEmit& emit,
                                                  const async::CancellationToken* cancel) {
  // A pass stopped by the token returns success, so the dispatch still follows it; an error skips
  // the dispatch.
  if (auto pass = run_scheduler_pass(service, emit, cancel); !pass) return pass;
  return dispatch_trigger_event(service, emit);
}

std::expected<std::chrono::nanoseconds, std::string> scheduler_sleep_duration(const TriggerService& service) {
  auto earliest = earliest_next_fire(service.db);
  if (!earliest) return std::unexpected(std::move(earliest.error()));
  if (!*earliest) return kLongestSchedulerWait;
  auto at = parse_utc_timestamp(**earliest);
  if (!at) return std::unexpected(fmt::format(fmt::runtime(kInvalidNextFireAt), **earliest, at.error()));
  // The nanosecond clock ends in 2262; fire times go on to 9999.
  if (year_of(**earliest) >= 2262) return kLongestSchedulerWait;
  const auto left = *at - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) return std::chrono::nanoseconds::zero();
  // With the cap at 30 s, a trigger due in 12 s gives 12 s and one due in 5 minutes gives 30 s,
  // after which the wait has to be computed again.
  return std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                            kLongestSchedulerWait);
}

// Uses updated_at as the version of the row. If it was read as A and a save has since made it B,
// both CASE tests fail, so enabled and next_fire_at keep the saved values while the status and
// error are still written. SQL evaluates the right-hand sides against the old row, so setting
// updated_at in the same statement does not disturb those tests.
std::expected<void, std::string> mark_trigger_unschedulable(const db::DbHandle& db, const std::string& trigger_id,
                                                            const std::string& error,
                                                            const std::string& read_updated_at) {
  return db::db_write(db, kMarkDisabledOp, trigger_id,
                      [trigger_id, error, read_updated_at](db::Transaction& tx) -> std::expected<void, std::string> {
                        // One timestamp serves both last_fired_at and updated_at, so they match
                        // after this write.
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        return tx.run(
                            "UPDATE triggers SET last_fired_at = ?1, last_status = 'failed', last_error = ?2, "
                            "enabled = CASE WHEN updated_at = ?3 THEN 0 ELSE enabled END, "
                            "next_fire_at = CASE WHEN updated_at = ?3 THEN NULL ELSE next_fire_at END, "
                            "updated_at = ?1 WHERE id = ?4",
                            *now, error, read_updated_at, trigger_id);
                      });
}

}  // namespace morvane::triggers
