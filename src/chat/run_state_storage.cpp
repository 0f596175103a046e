/*
 * Moves a run's session state between its database row and the turn loop, and merges it into the
 * conversation's runtime state when a turn or a result is stored. The functions taking a
 * transaction hold the logic and can be combined; those taking a DbHandle wrap them in a single
 * named read or write. A turn begins with load_iteration_start, which either asks for queued
 * messages to be injected first or delivers state and context together. It ends in
 * persist_run_turn_state or persist_run_result, and both leave the conversation alone and still
 * report success when the run is no longer running or waiting.
 */
#include "chat/run_state_storage.hpp"

#include "chat/run_rows.hpp"
#include "chat/runtime_state_storage.hpp"
#include "chat/steering_queue.hpp"
#include "db/db_facade.hpp"
#include "records/conversation_runtime_state.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::run;

// The number of changed rows is not looked at, so a conversation that does not exist is no
// failure.
std::expected<void, std::string> touch_conversation(db::Transaction& tx, std::string_view conversation_id,
                                                    std::string_view now) {
  auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", now, conversation_id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return {};
}

// Combines what the run itself stored with the runtime state of its conversation. An unreadable
// runtime state fails the call, so a turn does not start without it.
std::expected<records::RunSessionState, std::string> iteration_state_of(db::Transaction& tx,
                                                                        const records::RunSessionState& stored,
                                                                        std::string_view conversation_id) {
  auto runtime = load_runtime_state(tx, conversation_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return records::initial_run_session_state(stored, *runtime);
}

}  // namespace

// A run without a row counts as one with an empty stored state, so this succeeds for an unknown
// run id too.
std::expected<records::RunSessionState, std::string> iteration_state(db::Transaction& tx, std::string_view run_id,
                                                                     std::string_view conversation_id) {
  auto stored = load_run_session_state(tx, run_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return iteration_state_of(tx, *stored, conversation_id);
}

std::expected<IterationStart, std::string> iteration_start(db::Transaction& tx, std::string_view run_id,
                                                           std::string_view conversation_id) {
  auto stored = load_run_session_state(tx, run_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  bool inject = false;
  // While tool calls are pending the queue is not even queried and `inject` stays false, so queued
  // messages wait for a later iteration. With one pending call and three queued messages the
  // answer is false; once no call is pending, the same queue gives true.
  if (stored->pending_tool_calls.empty()) {
    auto queued = has_queued_steers(tx, conversation_id);
    if (!queued) return std::unexpected(std::move(queued.error()));
    inject = *queued;
  }
  // Built in both cases, but a caller told to inject should load again afterwards, as the header
  // describes this state as the one for a turn that does not inject.
  auto state = iteration_state_of(tx, *stored, conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  return IterationStart{.inject_steers = inject, .state = std::move(*state)};
}

// `state` is merged into the conversation and `state_json` is written to the run's row. Nothing
// here compares them, so the caller must pass two forms of the same state.
std::expected<void, std::string> store_turn_state(db::Transaction& tx, std::string_view conversation_id,
                                                  std::string_view run_id, const records::RunSessionState& state,
                                                  std::string_view summary, std::string_view state_json,
                                                  std::string_view now) {
  // Loaded and merged in memory before the first write, so an unreadable runtime state stops the
  // call with nothing changed.
  auto runtime = load_runtime_state(tx, conversation_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  records::merge_run_state_into_runtime(*runtime, state);
  // Also takes a waiting run back to running, and the nullopt clears any finished_at it had.
  auto changed = update_run_status(tx, run_id, "running", std::nullopt, summary, std::string(state_json));
  if (!changed) return std::unexpected(std::move(changed.error()));
  // A run stopped or failed meanwhile is not brought back.
  if (!*changed) return {};
  if (auto touched = touch_conversation(tx, conversation_id, now); !touched) return touched;
  return store_runtime_state(tx, conversation_id, *runtime);
}

std::expected<void, std::string> store_run_result(db::Transaction& tx, std::string_view run_id,
                                                  std::string_view conversation_id, const ChatRunResult& result,
                                                  const IdMaker& make_id) {
  // Unlike update_run_status this has no COALESCE: a result without state_json sets the column to
  // NULL and the earlier state is lost.
  auto changed = run(tx,
                     "UPDATE execution_runs SET status = ?1, finished_at = ?2, summary = ?3, state_json = ?4 "
                     "WHERE id = ?5 AND status IN ('running', 'waiting')",
                     result.status, result.finished_at, result.summary, result.state_json, run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The run was ended by something else first, so this result's messages and approval are dropped
  // together with its status.
  if (*changed == 0) return {};
  auto runtime = load_runtime_state(tx, conversation_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Without a state there is nothing to merge, and the runtime state is written back below as it
  // was loaded. A text that cannot be parsed fails the call after the run's row was updated, so
  // the transaction must be rolled back.
  if (result.state_json) {
    auto state = records::parse_run_session_state(*result.state_json);
    if (!state) return std::unexpected(std::move(state.error()));
    records::merge_run_state_into_runtime(*runtime, *state);
  }
  // Has to come before the new approval is inserted, since it deletes by run id and would remove
  // that one too. A resumed run that waits again thus goes from one old approval to one new
  // approval, not to two.
  if (auto removed = run(tx, "DELETE FROM execution_pending_approvals WHERE run_id = ?1", run_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (auto inserted = insert_chat_message(tx, conversation_id, result.messages, new_prefixed_id); !inserted) {
    return inserted;
  }
  if (result.pending_approval) {
    if (auto stored = insert_pending_approval(tx, run_id, *result.pending_approval, new_prefixed_id); !stored) return stored;
  }
  // Uses `timestamp`, which every result has, because finished_at is optional.
  if (auto touched = touch_conversation(tx, conversation_id, result.timestamp); !touched) return touched;
  return store_runtime_state(tx, conversation_id, *runtime);
}

std::expected<std::optional<model::ModelEndpointSnapshot>, std::string> load_run_model_endpoint(
    const db::DbHandle& db, const std::string& run_id) {
  return db::db_read(db, kOpLoadModelEndpoint, run_id,
                     [run_id](db::Transaction& tx) -> std::expected<std::optional<model::ModelEndpointSnapshot>, std::string> {
                       // Loads the whole session state to return one part of it; a missing run
                       // gives the snapshot of an empty state, not an error.
                       auto state = load_run_session_state(tx, run_id);
                       if (!state) return std::unexpected(std::move(state.error()));
                       return std::move(state->model_endpoint_snapshot);
                     });
}

std::expected<records::RunSessionState, std::string> load_run_iteration_state(const db::DbHandle& db,
                                                                             const std::string& run_id,
                                                                             const std::string& conversation_id) {
  return db::db_read(db, kOpLoadSessionState, run_id, [run_id, conversation_id](db::Transaction& tx) {
    return iteration_state(tx, run_id, conversation_id);
  });
}

std::expected<IterationStart, std::string> load_iteration_start(const db::DbHandle& db, const std::string& run_id,
                                                                const std::string& conversation_id) {
  return db::db_read(db, kOpLoadSessionState, run_id,
                     [run_id, conversation_id](db::Transaction& tx) -> std::expected<IterationStart, std::string> {
                       auto begun = iteration_start(tx, run_id, conversation_id);
                       // Covers an error and an injection with one test. Injecting adds messages
                       // to the transcript, so a context read now would lack them; `inputs` stays
                       // empty and the caller must not use it in that case.
                       if (!begun || begun->inject_steers) return begun;
                       // Read in the same transaction as the state, so the turn does not combine a
                       // state with a transcript from a different moment.
                       auto inputs = read_context_inputs(tx, conversation_id);
                       if (!inputs) return std::unexpected(std::move(inputs.error()));
                       begun->inputs = std::move(*inputs);
                       return begun;
                     });
}

// Takes `state` by value and moves it into the lambda, which copies the other arguments, so the
// write does not depend on anything the caller owns.
std::expected<void, std::string> persist_run_turn_state(const db::DbHandle& db, const std::string& conversation_id,
                                                        const std::string& run_id, records::RunSessionState state,
                                                        const std::string& summary, const std::string& state_json,
                                                        const std::string& now) {
  // Between turns of a running run: the next tool's start record is synced
  // and carries this state to disk before any effect, and a run found
  // running after a crash is failed, not resumed from it.
  return db::db_write_deferred(
      db, kOpPersistTurnState, run_id,
      [conversation_id, run_id, state = std::move(state), summary, state_json, now](db::Transaction& tx) {
        return store_turn_state(tx, conversation_id, run_id, state, summary, state_json, now);
      });
}

// Changes `result` in place and must run before it is stored. A result without state, or with no
// files listed in it, is left exactly as it was.
std::expected<void, std::string> attach_workspace_files(ChatRunResult& result, const IdMaker& make_id) {
  if (!result.state_json) return {};
  auto state = records::parse_run_session_state(*result.state_json);
  if (!state) return std::unexpected(std::move(state.error()));
  // Takes the files and leaves an empty list in the parsed state, which is what gets serialized
  // again below.
  auto files = std::exchange(state->pending_workspace_attachments, {});
  if (files.empty()) return {};
  // Attached once: a run that waits and then resumes does not attach them again.
  result.state_json = records::serialize_run_session_state(*state);
  // Searches from the end, so with the roles user, assistant, assistant, tool the files go to the
  // second assistant message, behind any attachments it already has.
  for (auto message = result.messages.rbegin(); message != result.messages.rend(); ++message) {
    if (message->role != "assistant") continue;
    message->attachments.insert(message->attachments.end(), files.begin(), files.end());
    return {};
  }
  // The clock is read only when a new message is needed; if that fails, the error reaches
  // persist_run_result, which then stores nothing.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  result.messages.push_back(NewChatMessage{.role = "assistant",
                                           .content = kCreatedWorkspaceFile,
                                           .created_at = std::move(*now),
                                           .attachments = std::move(files),
                                           .id = make_id("msg"),
                                           .agent_name = "orchestrator"});
  return {};
}

std::expected<void, std::string> persist_run_result(const db::DbHandle& db, const std::string& run_id,
                                                    const std::string& conversation_id, ChatRunResult result) {
  // Must precede the write: store_run_result saves `state_json` and the messages as they stand, so
  // without this step the files would stay listed in the stored state and appear in no message.
  if (auto attached = attach_workspace_files(result, new_prefixed_id); !attached) return attached;
  return db::db_write(db, kOpPersistRunResult, run_id,
                      [run_id, conversation_id, result = std::move(result)](db::Transaction& tx) {
                        return store_run_result(tx, run_id, conversation_id, result, new_prefixed_id);
                      });
}

std::expected<void, std::string> inject_pending_steers(const db::DbHandle& db, const std::string& conversation_id,
                                                       const std::string& run_id, const std::string& now) {
  return db::db_write(db, kOpInjectPendingSteers, run_id,
                      [conversation_id, run_id, now](db::Transaction& tx) -> std::expected<void, std::string> {
                        // The ids of the new messages are dropped, so the caller learns only
                        // whether it worked. Whether injecting is allowed at this point was
                        // decided earlier by iteration_start; this function does not check for
                        // pending calls itself.
                        auto injected = inject_queued_steers(tx, conversation_id, run_id, now, new_prefixed_id);
                        if (!injected) return std::unexpected(std::move(injected.error()));
                        return {};
                      });
}

std::expected<NormalizedRunConfig, std::string> load_run_config(const db::DbHandle& db, const std::string& run_id) {
  return db::db_read(db, kOpLoadRunConfig, run_id,
                     [run_id](db::Transaction& tx) { return load_run_config_json(tx, run_id); });
}

}  // namespace morvane::chat
