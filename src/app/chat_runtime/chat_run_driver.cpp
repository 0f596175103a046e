/*
 * Runs a chat run from its stored state until it waits, completes, is stopped or fails. Settings,
 * endpoint and tool catalog are resolved once; after that each iteration takes a begun turn, has
 * the engine work on it, and closes its progress step. That close shares one database job with
 * either the turn's state and the start of the next turn, or the run's result and end. A turn
 * begun in such a job reaches the next iteration through `next_turn_`; when there is none, the
 * iteration reads its start itself. Events go out after the commit, under a stream hold taken
 * before the write, so a conversation's reports keep the order of their writes.
 */
#include "app/chat_runtime/chat_run_driver.hpp"

#include <functional>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/chat_runtime/chat_progress.hpp"
#include "app/trigger_tool_binding.hpp"
#include "chat/context_inputs.hpp"
#include "chat/run_dispatch.hpp"
#include "chat/run_state_storage.hpp"
#include "connections/connected_tool_executor.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "events/run_trace.hpp"
#include "journal/turn_end.hpp"
#include "file_access/local_files/read_digest_cache.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/engine/run_result.hpp"
#include "orchestrator/engine/turn_end.hpp"
#include "orchestrator/turn/model_turn.hpp"
#include "orchestrator/turn/progress_steps.hpp"
#include "orchestrator/turn/tool_call_access.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/process_board_grants.hpp"
#include "process/process_tools.hpp"
#include "records/run_session_state.hpp"
#include "settings/settings_load.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/capability_catalog.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::app {
namespace {

inline constexpr std::size_t kDriverDetailLimit = 160;
inline constexpr const char* kNoMessagesDetail = "No conversation messages were available.";

// Uses the runtime's catalog store when it has one; otherwise builds a catalog for this run alone,
// whose build error goes back to the caller.
std::expected<tools::SharedCapabilityCatalog, std::string> chat_catalog(
    const orchestrator::turn::ToolRuntime& runtime, const chat::NormalizedRunConfig& config,
    const settings::SettingsSnapshot& snapshot) {
  auto inputs = orchestrator::turn::run_catalog_inputs(runtime, config, &snapshot);
  if (runtime.catalogs) return runtime.catalogs->current(inputs);
  auto built = tools::build_capability_catalog(inputs);
  if (!built) return std::unexpected(std::move(built.error()));
  return tools::SharedCapabilityCatalog(std::move(*built));
}

// The empty case is answered first because `back()` on an empty list is undefined.
std::string last_message_detail(const chat::ChatContextInputs& inputs) {
  if (inputs.messages.empty()) return kNoMessagesDetail;
  return compact_text(inputs.messages.back().content, kDriverDetailLimit);
}

// The branches have no common fallback, so an alternative added to `LoopStep` needs its own branch
// here; without one the visitor would run off its end with no string to return.
std::string outcome_detail(const records::LoopStep& step) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, records::ContinueStep>) return compact_text(s.note, kDriverDetailLimit);
        if constexpr (std::is_same_v<S, records::WaitingStep>) return compact_text(s.summary, kDriverDetailLimit);
        if constexpr (std::is_same_v<S, records::CompletedStep>)
          return compact_text(s.final_answer, kDriverDetailLimit);
        if constexpr (std::is_same_v<S, records::PlanReadyStep>)
          return compact_text(s.plan_markdown, kDriverDetailLimit);
      },
      step);
}

const records::RunSessionState& state_of(const records::LoopStep& step) {
  return std::visit([](const auto& s) -> const records::RunSessionState& { return s.state; }, step);
}

// Holds `runtime`, `start` and `sent` by reference or pointer, and `steps_` points at the runtime
// too, so all three must outlive `run()`. One object serves one run, since `steps_` and
// `next_turn_` carry over from turn to turn.
class ChatRunDriverLoop {
 public:
  ChatRunDriverLoop(const ChatRuntime& runtime, const AppHandle& app, const chat::ChatRunStart& start,
                    const async::CancellationToken& token, const RunStartSettings* sent)
      : runtime_(runtime), app_(app), start_(start), token_(token), sent_(sent) {
    steps_.runtime = &runtime_;
    steps_.app = app_;
    steps_.conversation_id = start_.conversation_id;
    steps_.run_id = start_.run_id;
  }

  std::expected<ChatRunEnd, std::string> run() {
    trace("chat.run.started", "running");
    // Settings sent along with the start spare a read from storage; a null `sent_` means they are
    // loaded here.
    auto loaded = sent_ ? sent_->snapshot : settings::load_settings(runtime_.settings);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Two layers: the outer one tells whether the read worked, the inner optional whether the run
    // has a pinned endpoint at all. An empty inner value is no error and leaves the settings as
    // loaded.
    auto pinned = sent_ ? std::optional(sent_->endpoint) : chat::load_run_model_endpoint(runtime_.db, start_.run_id);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    settings::SettingsSnapshot snapshot = std::move(*loaded);
    if (*pinned) {
      auto pinned_settings = pin_run_endpoint(std::move(snapshot), **pinned);
      if (!pinned_settings) return std::unexpected(std::move(pinned_settings.error()));
      snapshot = std::move(*pinned_settings);
    }
    // Checked after pinning, so the endpoint that is validated is the one the turns will use.
    if (auto valid = validate_model_endpoint(snapshot); !valid) return std::unexpected(std::move(valid.error()));
    // Frozen behind a shared const pointer: every turn of the run gets this same snapshot, even if
    // the stored settings change meanwhile.
    settings_ = std::make_shared<const settings::SettingsSnapshot>(std::move(snapshot));
    endpoint_ = *pinned;
    // The tools of the run are those offered when it started.
    auto catalog = chat_catalog(*runtime_.tools, start_.config, *settings_);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    catalog_ = std::move(*catalog);

    auto first = begin_first_turn();
    if (!first) return std::unexpected(std::move(first.error()));
    // The result has three cases: an error, an end such as Stopped, or an empty end, which means
    // the loop goes on.
    if (*first) return **first;
    // There is no count here; the loop leaves only through an end or an error from `iteration()`.
    for (;;) {
      auto step = iteration();
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step) return **step;
    }
  }

 private:
  using IterationEnd = std::optional<ChatRunEnd>;

  // A turn whose start is stored and shown: what it works on.
  struct BegunTurn {
    records::RunSessionState state;
    chat::ChatContextInputs inputs;
    // Kept from the started step so that the completed or failed step of the same turn carries the
    // same start time.
    std::string started_at;
  };

  // The next turn as the job that ended the one before began it.
  struct NextTurn {
    // Set together with `step`, or not at all; when empty, the next iteration falls back on
    // `begin_turn()`.
    std::optional<BegunTurn> turn;
    // The key the started step's id is filed under, so that the turn's later completed step
    // resolves to the same row.
    std::string key;
    std::optional<PreparedStep> step;
    std::optional<records::AgentProgressPayload> delta;
    std::optional<std::string> error;  // its step could not be stored
  };

  // Works one turn from start to stored outcome. An empty end asks `run()` for another turn; a
  // value ends the run.
  std::expected<IterationEnd, std::string> iteration() {
    if (token_.is_cancelled()) return stopped();
    // The exchange empties the member, so a handed-over turn is worked at most once and a later
    // iteration can't pick up a stale one.
    std::optional<BegunTurn> turn = std::exchange(next_turn_, std::nullopt);
    if (!turn) {
      auto begun = begin_turn();
      if (!begun) return std::unexpected(std::move(begun.error()));
      // Reading the start can itself end the run, for example when it is cancelled after steers
      // were injected.
      if (auto* end = std::get_if<IterationEnd>(&*begun)) return std::move(*end);
      turn = std::move(std::get<BegunTurn>(*begun));
    }
    // Taken before `assemble` moves the state away. The step is closed under the key it was opened
    // with, even though the engine may advance the iteration count.
    const std::string key = turn_key(turn->state);
    const std::string title(orchestrator::turn::chat_progress_title);
    const std::string started_at = std::move(turn->started_at);

    orchestrator::OrchestratorRun run = assemble(std::move(turn->state), std::move(turn->inputs));
    // Bound to this run object, which stays in place for the iteration.
    run.resolve_access = [&run](records::QueuedToolCall& call, const tools::ToolDescriptor& tool) {
      return process::resolve_call_access_with_board_grants(run, tool, call);
    };
    auto step = orchestrator::run_orchestrator_iteration(run);
    // The step is closed as failed before the error is handed on, so it isn't left showing as
    // running. Whether that report works is ignored, because the engine's error is the one to
    // return.
    if (!step) {
      (void)emit_chat_progress_step(steps_, StepPhase::Completed, key,
                                    orchestrator::turn::progress_step_failed(title, step.error(), started_at));
      return turn_failure(std::move(step.error()));
    }
    // The turn's state, or the run's result, is written with the step that
    // ends the turn, and the next turn's start or the run's end is read in
    // the same job.
    const std::string detail = outcome_detail(*step);
    // Points into `step`, which is moved from only on the path where this is null; `detail` is
    // copied out beforehand for the same reason.
    const auto* next = std::get_if<records::ContinueStep>(&*step);
    const auto completed = orchestrator::turn::progress_step_completed(title, detail, started_at);
    // A turn that ended left its mark to the job that stores the result.
    std::optional<journal::JournalRun> turn_end;
    // Clearing the flag while reading it makes this function the one place that still owes the
    // mark.
    if (std::exchange(run.turn_end_due, false)) turn_end = orchestrator::journal_run_of(run);
    // Where no result is stored after all, the mark is written on its own.
    const auto mark_alone = [&turn_end]() {
      // With no mark due this succeeds and writes nothing, so callers need not ask first.
      return turn_end ? journal::journal_turn_end(*turn_end) : std::expected<void, std::string>();
    };
    // Only prepares the write; nothing is stored until `end_turn` runs it. The result write takes
    // the mark along, while the turn state write does not.
    auto follow_up = next ? turn_state_write(next->state) : result_write(std::move(*step), turn_end);
    // Without a follow-up there is no joint job, so the mark and the completed step are each
    // written on their own before the error is returned.
    if (!follow_up) {
      if (auto marked = mark_alone(); !marked) return turn_failure(std::move(marked.error()));
      (void)emit_chat_progress_step(steps_, StepPhase::Completed, key, completed);
      return std::unexpected(std::move(follow_up.error()));
    }
    // Refused once the run is stopped, in which case neither the turn's state nor its result is
    // stored.
    auto ended = prepare_chat_progress_step(steps_, StepPhase::Completed, key, completed);
    // Two cases leave the mark without a result job to carry it: a refused step and a turn that
    // continues. On the remaining path `result_write` has it, and writing it here as well would
    // store it twice.
    if (!ended || next) {
      if (auto marked = mark_alone(); !marked) return turn_failure(std::move(marked.error()));
    }
    if (!ended) return turn_failure(std::move(ended.error()));
    return next ? hand_over(*ended, std::move(*follow_up)) : finish(*ended, std::move(*follow_up));
  }

  static StepPhase phase_of(const orchestrator::ProgressStepUpdate& update) {
    return update.phase == orchestrator::ProgressPhase::Started ? StepPhase::Started : StepPhase::Completed;
  }

  // Counts from one: a state with `loop_iteration` 0 gives "orchestrator-turn-1", and one with 4
  // gives "orchestrator-turn-5".
  static std::string turn_key(const records::RunSessionState& state) {
    return fmt::format("orchestrator-turn-{}", state.loop_iteration + 1);
  }

  // A turn's started step, shown with the last message it answers.
  static chat::StepFields turn_started(const chat::ChatContextInputs& inputs, const std::string& started_at) {
    return orchestrator::turn::progress_step_started(std::string(orchestrator::turn::chat_progress_title),
                                                     last_message_detail(inputs), started_at);
  }

  // The turn's end and, unless steers are to be injected first, the next
  // turn's start in one job; a start that cannot be read there is read on
  // its own by the next iteration.
  std::expected<IterationEnd, std::string> hand_over(const PreparedStep& ended, chat::StepFollowUp follow_up) {
    NextTurn next;
    // `held` stays in scope to the end of the function, so the ended step and the started one are
    // shown under one hold, in that order, with no other report of the conversation between them.
    auto held = end_turn(ended, std::move(follow_up), [this, &next](db::Transaction& tx) { next = begin_next_turn(tx); });
    if (!held) return turn_failure(std::move(held.error()));
    show_next_turn(next);
    // The turn that ended is already committed at this point; only the start of the new one
    // failed.
    if (next.error) return turn_failure(std::move(*next.error));
    if (token_.is_cancelled()) return stopped();
    return IterationEnd{};
  }

  // The step that ends a turn, its follow-up write, then `after` (what
  // follows, which cannot fail the job) in one job; the step is shown once
  // that is committed, and the stream stays held for what the caller shows.
  std::expected<std::unique_lock<std::mutex>, std::string> end_turn(const PreparedStep& ended,
                                                                    chat::StepFollowUp follow_up,
                                                                    std::function<void(db::Transaction&)> after) {
    // Wraps the caller's write so that both parts share the transaction: `after` reads what
    // `write` has just stored, such as the new turn state or the run's result. If `write` fails,
    // `after` is skipped and the error fails the job.
    follow_up.write = [write = std::move(follow_up.write), after = std::move(after)](
                          db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto written = write(tx); !written) return written;
      after(tx);
      return {};
    };
    // Taken before the write and returned to the caller by move. Releasing it between the commit
    // and the events would let a later delta be shown ahead of this one.
    auto held = runtime_.progress.hold_stream(start_.conversation_id);
    auto delta = chat::record_step_with_delta(runtime_.db, runtime_.progress, ended.step_id, start_.run_id,
                                              ended.step, false, ended.insert, ended.report, std::move(follow_up));
    // Returning here drops the hold with nothing published, so a step that was not stored is not
    // shown.
    if (!delta) return std::unexpected(std::move(delta.error()));
    publish_chat_progress_step(steps_, ended, *delta);
    return held;
  }

  // The run's first turn begun in one write, as a turn's end begins the next.
  std::expected<IterationEnd, std::string> begin_first_turn() {
    // An empty end, not Stopped: the check at the top of `iteration()` then reports the stop, so
    // it is traced once.
    if (token_.is_cancelled()) return IterationEnd{};
    NextTurn next;
    const auto held = runtime_.progress.hold_stream(start_.conversation_id);
    // The callback succeeds even when no turn could be begun; the job then has no step to store,
    // and the first iteration reads the start on its own.
    auto begun = db::db_write_deferred(runtime_.db, chat::kOpStepStarted, start_.run_id,
                                       [this, &next](db::Transaction& tx) -> std::expected<void, std::string> {
                                         next = begin_next_turn(tx);
                                         return {};
                                       });
    // `next` may already be filled when the commit fails, so this has to come before anything is
    // shown.
    if (!begun) return std::unexpected(std::move(begun.error()));
    show_next_turn(next);
    if (next.error) return turn_failure(std::move(*next.error));
    return IterationEnd{};
  }

  void show_next_turn(NextTurn& next) {
    // No step means no turn was begun, and `next_turn_` stays empty.
    if (!next.step) return;
    // Filed before the events go out; the completed phase looks the id up by this key to update
    // the row instead of adding a second one.
    steps_.step_ids[next.key] = next.step->step_id;
    publish_chat_progress_step(steps_, *next.step, next.delta);
    next_turn_ = std::move(next.turn);
  }

  // On the writer: nothing here fails the job.
  NextTurn begin_next_turn(db::Transaction& tx) {
    NextTurn next;
    auto running = chat::run_may_start(tx, start_.run_id);
    // A failed check counts the same as a run that may not start.
    if (!running || !*running) return next;
    auto begun = chat::iteration_start(tx, start_.run_id, start_.conversation_id);
    // Pending steers change the messages a turn works on, so the turn is left to `begin_turn()`,
    // which injects them first.
    if (!begun || begun->inject_steers) return next;
    auto inputs = chat::read_context_inputs(tx, start_.conversation_id);
    if (!inputs) return next;
    auto started_at = utc_timestamp_now();
    if (!started_at) return next;
    PreparedStep step = new_started_step(steps_, turn_started(*inputs, *started_at));
    // Comes after every read that can give up, so an empty `NextTurn` never leaves a started step
    // behind in the database.
    auto delta = chat::write_step_with_delta(tx, runtime_.progress, step.step_id, start_.run_id, step.step, true,
                                             step.report);
    // The caller's job still commits; the error travels in `next.error` and becomes a turn failure
    // after that.
    if (!delta) {
      next.error = std::move(delta.error());
      return next;
    }
    // Built before the next line moves the state out.
    next.key = turn_key(begun->state);
    next.turn = BegunTurn{std::move(begun->state), std::move(*inputs), std::move(*started_at)};
    next.step = std::move(step);
    next.delta = std::move(*delta);
    return next;
  }

  // A turn's start read on its own: after a run's start, an injection of
  // steers, or a start the turn before could not read. Either the turn, or
  // how the run ended before it.
  using TurnOrEnd = std::expected<std::variant<BegunTurn, IterationEnd>, std::string>;
  // Carries the outcome of `stopped()` or `turn_failure()` over into `TurnOrEnd`: an error stays
  // an error, and an end becomes the variant's second alternative.
  static TurnOrEnd ended(std::expected<IterationEnd, std::string> end) {
    if (!end) return std::unexpected(std::move(end.error()));
    return *end;
  }

  TurnOrEnd begin_turn() {
    auto begun = chat::load_iteration_start(runtime_.db, start_.run_id, start_.conversation_id);
    if (!begun) return std::unexpected(std::move(begun.error()));
    // Held as an expected so that the read after an injection can replace it.
    std::expected<records::RunSessionState, std::string> state = std::move(begun->state);
    if (begun->inject_steers) {
      auto now = utc_timestamp_now();
      if (!now) return std::unexpected(std::move(now.error()));
      auto injected = chat::inject_pending_steers(runtime_.db, start_.conversation_id, start_.run_id, *now);
      if (!injected) return std::unexpected(std::move(injected.error()));
      // Checked again because the injection is a database write during which the run may have been
      // cancelled.
      if (token_.is_cancelled()) return ended(stopped());
      // The injected messages may change what the turn starts from.
      state = chat::load_run_iteration_state(runtime_.db, start_.run_id, start_.conversation_id);
      if (!state) return std::unexpected(std::move(state.error()));
    }
    if (token_.is_cancelled()) return ended(stopped());
    // Inputs that came with the start save a second read; otherwise they are loaded here, after
    // any injection, so they include the injected messages.
    std::expected<chat::ChatContextInputs, std::string> inputs =
        begun->inputs ? std::move(*begun->inputs)
                      : chat::load_context_inputs(runtime_.db, start_.conversation_id, start_.run_id);
    if (!inputs) return std::unexpected(std::move(inputs.error()));

    auto started_at = utc_timestamp_now();
    if (!started_at) return ended(turn_failure(std::move(started_at.error())));
    // The step must be stored before the engine runs; a turn whose start can't be recorded is not
    // worked.
    if (auto shown = emit_chat_progress_step(steps_, StepPhase::Started, turn_key(*state),
                                             turn_started(*inputs, *started_at));
        !shown)
      return ended(turn_failure(std::move(shown.error())));
    return BegunTurn{std::move(*state), std::move(*inputs), std::move(*started_at)};
  }

  // Clock and serialization are dealt with before the job, so a failing clock never opens a
  // transaction. The closure owns copies of all it needs, as it runs later, inside `end_turn`.
  std::expected<chat::StepFollowUp, std::string> turn_state_write(const records::RunSessionState& state) {
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    return chat::StepFollowUp{
        .write = [conversation_id = start_.conversation_id, run_id = start_.run_id, state,
                  json = records::serialize_run_session_state(state),
                  now = std::move(*now)](db::Transaction& tx) {
          return chat::store_turn_state(tx, conversation_id, run_id, state, chat::kPlanningSummary, json, now);
        },
        .synced = false};
  }

  // The result is answered as stored, so the job is synced. The turn's end
  // mark, when it is due, goes first in the same commit.
  std::expected<chat::StepFollowUp, std::string> result_write(records::LoopStep step,
                                                              const std::optional<journal::JournalRun>& turn_end) {
    // Conversion and file attachment can fail, and both happen before the job, so such a failure
    // leaves nothing half stored.
    auto result = orchestrator::run_result_from_step(std::move(step));
    if (!result) return std::unexpected(std::move(result.error()));
    chat::ChatRunResult chat_result = orchestrator::to_chat_run_result(std::move(*result));
    if (auto attached = chat::attach_workspace_files(chat_result, new_prefixed_id); !attached)
      return std::unexpected(std::move(attached.error()));
    // `turn_end` is copied in, which leaves the caller's own copy for the paths that write the
    // mark alone.
    return chat::StepFollowUp{
        .write = [run_id = start_.run_id, conversation_id = start_.conversation_id, result = std::move(chat_result),
                  turn_end](db::Transaction& tx) -> std::expected<void, std::string> {
          // A mark that can't be written fails the whole job, so no result is stored without the
          // mark due before it.
          if (turn_end) {
            if (auto marked = journal::journal_turn_end_in(tx, *turn_end); !marked) return marked;
          }
          return chat::store_run_result(tx, run_id, conversation_id, result, new_prefixed_id);
        },
        .synced = true};
  }

  // The turn's end, the run's result and the run's end as the conversation's
  // latest run shows it, in one job.
  std::expected<IterationEnd, std::string> finish(const PreparedStep& ended, chat::StepFollowUp follow_up) {
    RunEndReport end;
    // `read_run_end` runs after the result write in the same transaction and therefore judges
    // waiting or completed with that result in place.
    auto held = end_turn(ended, std::move(follow_up), [this, &end](db::Transaction& tx) {
      end = read_run_end(tx, runtime_, start_.conversation_id, start_.run_id);
    });
    if (!held) return turn_failure(std::move(held.error()));
    // Published while `held` still covers the stream, so the run's end follows its last step.
    auto waiting = publish_run_end(runtime_, app_, start_.conversation_id, start_.run_id, std::move(end));
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    trace(*waiting ? "chat.run.waiting" : "chat.run.completed", *waiting ? "waiting" : "completed");
    return *waiting ? ChatRunEnd::Waiting : ChatRunEnd::Completed;
  }

  // Builds a fresh engine run for one turn. Order matters: the mode is read before `state` is
  // moved, and the artifacts note, the task seed and the history are taken from `inputs` before it
  // is moved.
  orchestrator::OrchestratorRun assemble(records::RunSessionState state, chat::ChatContextInputs inputs) {
    orchestrator::OrchestratorRun run;
    run.run_id = start_.run_id;
    run.conversation_id = start_.conversation_id;
    // Lets the engine leave the turn's end mark due, for `iteration()` to write in the job that
    // stores the result.
    run.turn_end_rides = true;
    run.mode = state.run_mode.value_or(records::RunMode::Chat);
    run.session_state = orchestrator::seed_active_task(std::move(state), inputs.messages);
    run.max_iterations = 20;
    run.cancellation = token_;
    run.catalog = catalog_;
    run.run_config = start_.config;
    run.persistent_artifacts_note = orchestrator::format_persistent_artifacts_note(inputs.artifacts);
    run.history = inputs.messages;
    run.context_inputs = std::move(inputs);
    run.settings_snapshot = settings_;
    run.file_access_context = runtime_.tools->file_access;
    run.workspace_access = runtime_.tools->attachments;
    // Digests of files read whole are kept for this run only.
    run.file_access_context->read_digests = std::make_shared<file_access::ReadDigestCache>();
    // Both routes to files share one cache, so a digest kept through one is found through the
    // other.
    run.workspace_access->file_access.read_digests = run.file_access_context->read_digests;
    run.model_runtime.service = runtime_.tools->model_service;
    run.model_runtime.endpoint = endpoint_;
    run.journal_db = runtime_.db;
    // Captures the handle by value and reports success whatever becomes of the event, so a display
    // problem can't fail a turn.
    run.stream_senders.emit_frontend = [app = app_](std::string_view event,
                                                    std::string_view payload) -> std::expected<void, std::string> {
      app.emit_json(event, std::string(payload));
      return {};
    };
    run.stream_senders.frontend = runtime_.progress.hub();
    run.tool_services = orchestrator::turn::run_tool_services(*runtime_.tools, runtime_.db);
    // A run the process tools start is this program's like any other.
    run.tool_services.processes = process::bound_process_tools(
        *new_process_runner(runtime_.db, runtime_.settings, runtime_.progress, runtime_.executions, runtime_,
                            runtime_.process_run_ended));
    run.tool_services.triggers = bound_trigger_tools(runtime_.triggers);
    run.tool_services.delegation = runtime_.delegation;
    // Without the service the `connected` hook stays unset. With it, the closure owns a copy of
    // the service, while the cancellation token is passed on only for the length of the call.
    if (runtime_.internal_tools) {
      run.tool_services.connected = [service = *runtime_.internal_tools](std::string_view tool_id,
                                                                         const nlohmann::json& arguments,
                                                                         const async::CancellationToken& cancel) {
        return connections::run_internal_tool(service, tool_id, arguments, &cancel);
      };
    }
    // Capturing `this` is sound because the engine run is a local of `iteration()` and ends before
    // the loop object does.
    run.progress = [this](const orchestrator::ProgressStepUpdate& update) {
      return emit_chat_progress_step(steps_, phase_of(update), update.step_key, update.step);
    };
    // Unlike `progress`, the step is written in the journal's own transaction, and the stream is
    // held until the rider's `finish`.
    run.progress_rider = [this](const orchestrator::ProgressStepUpdate& update) {
      return ride_chat_progress_step(steps_, phase_of(update), update.step_key, update.step);
    };
    run.request_model_action = orchestrator::request_model_action;
    return run;
  }

  // A cancelled run often surfaces as an error from whatever it interrupted, so the token decides:
  // cancelled gives Stopped and drops the text, anything else returns it.
  std::expected<IterationEnd, std::string> turn_failure(std::string error) {
    if (token_.is_cancelled()) return stopped();
    return std::unexpected(std::move(error));
  }

  // Stopping is a regular end, not an error, and callers return it as such.
  std::expected<IterationEnd, std::string> stopped() {
    trace("chat.run.stopped", "stopped");
    return ChatRunEnd::Stopped;
  }

  void trace(const std::string& code, const std::string& status) {
    events::record_run_trace(runtime_.progress, code, start_.run_id, status, std::nullopt,
                             events::ChatTraceScope{start_.conversation_id});
  }

  const ChatRuntime& runtime_;
  AppHandle app_;
  const chat::ChatRunStart& start_;
  async::CancellationToken token_;
  const RunStartSettings* sent_;
  // Filled only by `show_next_turn`, once the turn's start is committed, and emptied by
  // `iteration()`.
  std::optional<BegunTurn> next_turn_;
  ProgressStepContext steps_;
  std::shared_ptr<const settings::SettingsSnapshot> settings_;
  // Empty when the run has no pinned endpoint; the settings snapshot then decides alone.
  std::optional<model::ModelEndpointSnapshot> endpoint_;
  tools::SharedCapabilityCatalog catalog_;
};

}  // namespace

// The loop object lives on this stack frame, so the arguments need to stay valid only until the
// call returns. A null `settings` makes the run load its own.
std::expected<ChatRunEnd, std::string> run_chat_turn_loop(const ChatRuntime& runtime, const AppHandle& app,
                                                          const chat::ChatRunStart& start,
                                                          const async::CancellationToken& token,
                                                          const RunStartSettings* settings) {
  ChatRunDriverLoop loop(runtime, app, start, token, settings);
  return loop.run();
}

}  // namespace morvane::app
