#include "app/chat_runtime/chat_progress.hpp"
#include "app/chat_runtime/chat_runtime.hpp"
#include "chat/run_dispatch_service.hpp"
#include "chat/run_endings.hpp"
#include "chat/run_endings_service.hpp"
#include "chat/run_state_storage.hpp"
#include "events/run_trace.hpp"
#include "journal/call_cancellation.hpp"
#include "journal/operations.hpp"
#include "model/transport/failure_sentence.hpp"
#include "utils/async/panic.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "settings/settings_load.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::app {

void run_chat_in_background(const ChatRuntime& runtime, const AppHandle& app, const chat::ChatRunStart& start,
                            ExecutionRegistration registration, std::shared_ptr<const RunStartSettings> settings) {
  std::expected<ChatRunEnd, std::string> ended = std::unexpected(std::string("No chat run driver is wired."));
  if (runtime.driver) {
    try {
      ended = runtime.driver(runtime, app, start, registration.token(), settings.get());
    } catch (const std::exception& failure) {
      ended = std::unexpected(std::string(failure.what()));
    }
  }
  // Nothing of this run works any more: a call it started and never
  // finished (a stop cut it) is closed as interrupted and its unstarted calls
  // as not executed, so the conversation's next turn is not blocked. A run
  // that waits for an approval keeps its calls for the answer.
  if (!ended || *ended != ChatRunEnd::Waiting) {
    if (auto settled = journal::journal_settle_calls(runtime.db, start.conversation_id); !settled)
      async::report_panic("chat run calls", settled.error());
  }
  if (!ended) {
    (void)record_run_failure(runtime, app, start.conversation_id, start.run_id, ended.error());
    // A context that cannot be rebuilt would fail the next run the same way.
    if (!ended.error().starts_with(kRecoverablePrefix))
      (void)spawn_follow_up_run(runtime, app, start.conversation_id, start.run_id);
  } else if (*ended == ChatRunEnd::Completed) {
    (void)spawn_follow_up_run(runtime, app, start.conversation_id, start.run_id);
  }
  // The registration is dropped here, after the follow-up started.
}

std::expected<bool, std::string> record_run_failure(const ChatRuntime& runtime, const AppHandle& app,
                                                    const std::string& conversation_id, const std::string& run_id,
                                                    const std::string& error) {
  const std::string trimmed(trim_unicode_whitespace(error));
  // The person reads a sentence; the run's details keep the whole text.
  const std::string sentence = model::model_failure_sentence(trimmed);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto marked = chat::fail_run(runtime.db, conversation_id, run_id, sentence, *now, trimmed);
  if (!marked) return marked;
  if (*marked) {
    events::record_run_trace(runtime.progress, "chat.run.failed", run_id, "failed", trimmed,
                             events::ChatTraceScope{conversation_id});
    mark_run_progress(runtime, app, conversation_id, run_id, "failed", "Run failed", sentence);
  }
  return marked;
}

std::expected<bool, std::string> spawn_follow_up_run(const ChatRuntime& runtime, const AppHandle& app,
                                                     const std::string& conversation_id,
                                                     const std::optional<std::string>& previous_run_id) {
  // Nothing queued is the common case: no configuration, settings or write.
  auto due = chat::follow_up_run_due(runtime.db, conversation_id);
  if (!due || !*due) return due;
  chat::NormalizedRunConfig config;
  if (previous_run_id) {
    auto stored = chat::load_run_config(runtime.db, *previous_run_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    config = std::move(*stored);
  }
  auto loaded = settings::load_settings(runtime.settings);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto valid = validate_model_endpoint(*loaded); !valid) return std::unexpected(std::move(valid.error()));
  auto endpoint = resolve_run_model_endpoint(*loaded);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  config = orchestrator::append_normalized_ids(std::move(config), loaded->tool_policy.load_from_start_ids);
  auto created = chat::spawn_follow_up_run(runtime.db, conversation_id, std::move(config), std::move(*endpoint));
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return false;
  const chat::ChatRunStart start = **created;
  mark_run_progress(runtime, app, conversation_id, start.run_id, "running", chat::kPlanningSummary);
  if (auto started = check_run_start(runtime, app, start); !started) return std::unexpected(std::move(started.error()));
  return true;
}

void end_chat_runs(const ChatRuntime& runtime, std::chrono::milliseconds grace) {
  (void)runtime.executions.cancel_all();
  if (!runtime.runs || runtime.runs->close_within(grace)) return;
  // A built-in call that outlasts the grace is cut: the exit goes on, and the
  // call's late result, if any, is refused as a second outcome.
  (void)db::db_write(runtime.db, journal::op::calls_settle.key, "shutdown",
                     [](db::Transaction& tx) { return journal::journal_interrupt_started_calls(tx, std::nullopt); });
}

std::expected<chat::ConversationView, std::string> stop_conversation_run(const ChatRuntime& runtime,
                                                                         const AppHandle& app,
                                                                         const std::string& conversation_id) {
  auto run_id = chat::stop_active_run(runtime.db, conversation_id);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  // The stop is stored; a run without a token has already ended.
  (void)runtime.executions.cancel_execution(*run_id);
  auto state = load_chat_state(runtime, conversation_id);
  if (!state) return state;
  mark_run_progress(runtime, app, conversation_id, *run_id, "failed", "Run stopped",
                    std::string(kStoppedProgressDetail));
  (void)spawn_follow_up_run(runtime, app, conversation_id, std::nullopt);
  return state;
}

}  // namespace morvane::app
