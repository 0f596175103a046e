/*
 * Keeps the database rows of a process node in step with its orchestrator execution:
 * process_node_runs holds the attempts, and execution_runs rows hang from them. A caller asks
 * load_active_node for an execution to continue or the next attempt number, passes the answer to
 * start_node, records progress through a NodeProgressSink and ends with complete_node_execution or
 * fail_node. The helpers in the unnamed namespace work on the transaction of the db_read or
 * db_write callback that calls them. Status conditions in the UPDATE statements decide whether a
 * change still applies, so a late completion or failure finds no row to change.
 */
#include "process/node_executions.hpp"

#include <utility>

#include <fmt/format.h>

#include "chat/run_rows.hpp"
#include "chat/step_rows.hpp"
#include "db/db_facade.hpp"
#include "process/node_run_rows.hpp"
#include "process/run_statements.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using Result = std::expected<void, std::string>;

// Looks for an execution that can be continued. The newest open node run wins, then its newest
// execution, with rowid breaking ties between equal timestamps: a node run with a failed execution
// and a later running one yields the running one, with cut false. `attempt` is written only when a
// row is found.
std::expected<std::optional<ActiveNodeExecution>, std::string> read_active_node_execution(db::Transaction& tx,
                                                                                         const std::string& run_id,
                                                                                         const std::string& node_id,
                                                                                         std::int64_t& attempt) {
  struct Row {
    std::string node_run_id;
    std::int64_t attempt;
    std::string execution_run_id;
    std::optional<std::string> state_json;
    bool cut;
  };
  // A failed execution under a node run still open was ended by the
  // start-up recovery: every other end of an execution closes its node run.
  auto row = tx.query_optional(
      "SELECT node_run.id, node_run.attempt, run.id, run.state_json, run.status = 'failed' FROM process_node_runs "
      "node_run JOIN execution_runs run ON run.process_node_run_id = node_run.id WHERE node_run.run_id = ?1 AND "
      "node_run.node_id = ?2 AND node_run.status = 'running' AND node_run.invalidated_at IS NULL AND run.status IN "
      "('running', 'failed') ORDER BY node_run.started_at DESC, node_run.rowid DESC, run.started_at DESC, run.rowid "
      "DESC LIMIT 1",
      [](const db::Statement& r) {
        // Column 4 is the SQL comparison with 'failed', which arrives as 1 or 0 and becomes `cut`.
        return Row{r.column_text(0), r.column_int64(1), r.column_text(2), r.column_optional_text(3),
                   r.column_int64(4) != 0};
      },
      run_id, node_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // Stays default when the execution was cut or its stored state is NULL or blank. The caller
  // still receives a present state then, unlike the nullopt of a fresh start.
  records::RunSessionState state;
  // A cut execution's stored state is that of its last pause, older than
  // its journal: the journal alone says which calls it made.
  if (!(*row)->cut && (*row)->state_json && !trim_unicode_whitespace(*(*row)->state_json).empty()) {
    // A stored state that cannot be parsed fails the whole lookup, so the execution is not resumed
    // with its pause forgotten.
    auto parsed = records::parse_run_session_state(*(*row)->state_json);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    state = std::move(*parsed);
  }
  attempt = (*row)->attempt;
  return ActiveNodeExecution{std::move((*row)->node_run_id), std::move((*row)->execution_run_id), std::move(state),
                             (*row)->cut};
}

// Adds one to the highest attempt stored for the node, so a highest of 2 gives 3. The number is
// not reserved: it is taken only when start_node inserts the row.
std::expected<std::int64_t, std::string> next_attempt(db::Transaction& tx, const std::string& run_id,
                                                      const std::string& node_id) {
  auto highest = max_process_node_attempt(tx, run_id, node_id);
  if (!highest) return std::unexpected(std::move(highest.error()));
  return *highest + 1;
}

// Inserts the node run first, because the execution row must carry its id. Both inserts use the
// caller's transaction.
std::expected<ActiveNodeExecution, std::string> start_new_execution(db::Transaction& tx, const NodeStartInput& in) {
  auto node_run_id = insert_node_run(tx, NewNodeRun{.run_id = in.run_id,
                                                    .node_id = in.node_id,
                                                    .node_label = in.node_label,
                                                    .attempt = in.attempt,
                                                    .status = "running",
                                                    .input_json = in.input_json,
                                                    .started_at = in.node_started_at});
  if (!node_run_id) return std::unexpected(std::move(node_run_id.error()));
  const std::string execution_run_id = new_prefixed_id("orun");
  // The summary is built from the label, so a node labelled Review shows "Running Review". The end
  // time and the state stay NULL until the execution is finished or paused.
  auto execution = tx.run(
      "INSERT INTO execution_runs (id, process_node_run_id, top_agent, status, started_at, finished_at, summary, "
      "state_json, run_config_json) VALUES (?1, ?2, 'orchestrator', 'running', ?3, NULL, ?4, NULL, ?5)",
      execution_run_id, *node_run_id, in.execution_started_at, fmt::format(fmt::runtime(kRunningNode), in.node_label),
      json::to_json_text(in.run_config));
  if (!execution) return std::unexpected(std::move(execution.error()));
  return ActiveNodeExecution{*node_run_id, execution_run_id, std::nullopt};
}

// Reopens an execution found earlier by load_active_node. The conditions sit inside the UPDATE, so
// the node run and the process run are checked again at the moment of writing and not trusted from
// the earlier read.
Result resume_process_node_execution(db::Transaction& tx, const std::string& run_id, const ActiveNodeExecution& target,
                                     const std::optional<std::string>& input_json) {
  // The expected status depends on `cut`: a cut execution must still be 'failed', a paused one
  // still 'running'. If it has changed since the lookup, no row matches. Setting 'running' on a
  // row already 'running' still counts as one change.
  auto resumed = tx.run(
      "UPDATE execution_runs SET status = 'running', summary = ?4, finished_at = NULL WHERE id = ?1 AND "
      "process_node_run_id = ?2 AND status = ?5 AND EXISTS (SELECT 1 FROM process_node_runs n JOIN process_runs r ON r.id = n.run_id "
      "WHERE n.id = ?2 AND n.run_id = ?3 AND n.status = 'running' AND n.invalidated_at IS NULL AND r.status = "
      "'running')",
      target.execution_run_id, target.node_run_id, run_id, kResumingNode, target.cut ? "failed" : "running");
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  // Must be read before the next statement runs, since that statement would replace the change
  // count.
  if (tx.changes() != 1) return std::unexpected(std::string(kNodeNoLongerActive));
  // COALESCE keeps the input stored when the node run began; the new input fills in only where the
  // column is still NULL.
  return tx.run("UPDATE process_node_runs SET input_json = COALESCE(input_json, ?1) WHERE id = ?2", input_json,
                target.node_run_id);
}

Result persist_node_progress_step(db::Transaction& tx, const std::string& execution_run_id, NodeStepMap& steps,
                                  const NodeProgressEvent& event) {
  // A finish whose key is unknown falls through and is inserted as a new step, so its outcome is
  // recorded even when the start is not in the map.
  if (event.phase == NodeProgressPhase::Finished) {
    if (const auto known = steps.find(event.step_key); known != steps.end())
      return chat::update_execution_step(tx, known->second, event.step);
  }
  const std::string step_id = new_prefixed_id("step");
  if (auto inserted = chat::insert_execution_step(tx, step_id, execution_run_id, event.step); !inserted)
    return inserted;
  // Set only after the insert succeeded. A key started twice points to its newest row: the first
  // start writes step A, the second writes step B, and the finish then updates B while A stays as
  // it was.
  steps[event.step_key] = step_id;
  return {};
}

// Ends or pauses an execution and stores what it produced. The status update comes first and acts
// as the gate for everything after it.
std::expected<bool, std::string> finish_node_execution_run(db::Transaction& tx, const NodeCompletionInput& in) {
  auto updated = tx.run(
      "UPDATE execution_runs SET status = ?1, finished_at = ?2, summary = ?3, state_json = ?4 WHERE id = ?5 AND "
      "status IN ('running', 'waiting')",
      in.status, in.finished_at, in.summary, in.state_json, in.execution_run_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Leaving here, before the delete and the inserts, keeps a second completion from storing the
  // messages and artifacts twice.
  if (tx.changes() == 0) return false;
  // Approvals left from an earlier pause go before the new one is inserted, so afterwards the
  // execution has at most the approval of this call.
  if (auto cleared = tx.run("DELETE FROM execution_pending_approvals WHERE run_id = ?1", in.execution_run_id); !cleared)
    return std::unexpected(std::move(cleared.error()));
  for (const auto& message : in.messages) {
    // A message keeps the id it came with; only one without an id gets a new "msg" id.
    auto stored = tx.run(
        "INSERT INTO execution_messages (id, run_id, role, agent_name, content, created_at, parent_message_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)",
        message.id.value_or(new_prefixed_id("msg")), in.execution_run_id, message.role, message.agent_name,
        message.content, message.created_at);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  for (const auto& artifact : in.artifacts) {
    auto stored = tx.run(
        "INSERT INTO execution_artifacts (id, run_id, label, artifact_type, path, status, metadata_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        new_prefixed_id("artifact"), in.execution_run_id, artifact.label, artifact.artifact_type, artifact.path,
        artifact.status, artifact.metadata_json, artifact.created_at);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  if (in.pending_approval) {
    auto stored = chat::insert_pending_approval(tx, in.execution_run_id, *in.pending_approval, new_prefixed_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return true;
}

}  // namespace

// Both queries run in the same callback, so the search for an active execution and the count of
// attempts use one transaction.
std::expected<ActiveNodeLookup, std::string> load_active_node(const db::DbHandle& db, const std::string& run_id,
                                                              const std::string& node_id) {
  return db::db_read(db, kOpLoadActiveNode, run_id,
                     [run_id, node_id](db::Transaction& tx) -> std::expected<ActiveNodeLookup, std::string> {
                       // A starting value only: it is returned solely when
                       // read_active_node_execution found a row and overwrote it.
                       std::int64_t attempt = 0;
                       auto active = read_active_node_execution(tx, run_id, node_id, attempt);
                       if (!active) return std::unexpected(std::move(active.error()));
                       if (*active) return ActiveNodeLookup{attempt, std::move(*active)};
                       auto next = next_attempt(tx, run_id, node_id);
                       if (!next) return std::unexpected(std::move(next.error()));
                       return ActiveNodeLookup{*next, std::nullopt};
                     });
}

// Goes straight to the next number without looking for an active node run, so a decision gets no
// execution to resume from here.
std::expected<std::int64_t, std::string> next_decision_attempt(const db::DbHandle& db, const std::string& run_id,
                                                               const std::string& node_id) {
  return db::db_read(db, kOpDecisionNextAttempt, run_id,
                     [run_id, node_id](db::Transaction& tx) { return next_attempt(tx, run_id, node_id); });
}

std::expected<ActiveNodeExecution, std::string> start_node(const db::DbHandle& db, NodeStartInput input) {
  // Copied before `input` is moved into the callback. The order in which arguments are evaluated
  // is not fixed, so reading input.run_id in the call itself could find an emptied string.
  const std::string run_id = input.run_id;
  return db::db_write(db, kOpStartNode, run_id,
                      [input = std::move(input)](db::Transaction& tx) -> std::expected<ActiveNodeExecution, std::string> {
                        if (!input.resume) {
                          // An earlier attempt whose execution the start-up recovery ended is
                          // not resumed: it is closed before the new one starts.
                          auto closed = tx.run(
                              "UPDATE process_node_runs SET status = 'failed', raw_response = COALESCE("
                              "raw_response, ?1), finished_at = ?2 WHERE run_id = ?3 AND node_id = ?4 AND status = "
                              "'running'",
                              kAttemptAbandoned, input.node_started_at, input.run_id, input.node_id);
                          // Closing no row is not an error; that is the normal case for a node
                          // with no open attempt.
                          if (!closed) return std::unexpected(std::move(closed.error()));
                          return start_new_execution(tx, input);
                        }
                        if (auto resumed = resume_process_node_execution(tx, input.run_id, *input.resume,
                                                                         input.input_json);
                            !resumed)
                          return std::unexpected(std::move(resumed.error()));
                        // Returns the execution as the caller passed it, with its state and cut
                        // flag; the rows are not read again.
                        return *input.resume;
                      });
}

std::expected<NodeStepMap, std::string> record_node_progress(const db::DbHandle& db,
                                                             const std::string& execution_run_id, NodeStepMap steps,
                                                             NodeProgressEvent event) {
  // The callback owns the map and is mutable because persist_node_progress_step adds to it. On an
  // error the map is not handed back.
  return db::db_write(db, kOpNodeProgress, execution_run_id,
                      [execution_run_id, steps = std::move(steps),
                       event = std::move(event)](db::Transaction& tx) mutable -> std::expected<NodeStepMap, std::string> {
                        auto done = persist_node_progress_step(tx, execution_run_id, steps, event);
                        if (!done) return std::unexpected(std::move(done.error()));
                        return std::move(steps);
                      });
}

std::expected<void, std::string> persist_process_node_progress(NodeProgressSink& sink, NodeProgressEvent event) {
  // std::exchange leaves the sink a defined empty map while the write owns the real one.
  auto steps = record_node_progress(sink.db, sink.execution_run_id, std::exchange(sink.steps, {}), std::move(event));
  if (!steps) return std::unexpected(std::move(steps.error()));
  sink.steps = std::move(*steps);
  return {};
}

std::expected<bool, std::string> complete_node_execution(const db::DbHandle& db, NodeCompletionInput input) {
  const std::string run_id = input.run_id;
  return db::db_write(db, kOpCompleteNode, run_id,
                      [input = std::move(input)](db::Transaction& tx) -> std::expected<bool, std::string> {
                        auto finished = finish_node_execution_run(tx, input);
                        // An error, a refused completion and a completion without an approval are
                        // passed on unchanged; only a stored pause goes on to change the node run.
                        if (!finished || !*finished || !input.pending_approval) return finished;
                        // Runs in the transaction that stored the approval, so the approval and
                        // the waiting status are written together.
                        auto parked = tx.run(
                            "UPDATE process_node_runs SET status = 'waiting_capability_approval' WHERE id = ?1 AND "
                            "status = 'running'",
                            input.node_run_id);
                        if (!parked) return std::unexpected(std::move(parked.error()));
                        return true;
                      });
}

std::expected<void, std::string> fail_node(const db::DbHandle& db, const std::string& run_id,
                                           const std::string& node_run_id, const std::string& execution_run_id,
                                           const std::string& error) {
  return db::db_write(db, kOpFailNode, run_id, [node_run_id, execution_run_id, error](db::Transaction& tx) -> Result {
    // One timestamp serves both rows, so the node run and its execution end at the same moment.
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    auto node_run = tx.run(
        "UPDATE process_node_runs SET status = 'failed', raw_response = ?1, finished_at = ?2 WHERE id = ?3 AND status "
        "IN ('running', 'waiting_capability_approval')",
        error, *now, node_run_id);
    // Only a database error stops here. A node run that is already closed matches no row, keeps
    // its first error text, and the execution is still updated below.
    if (!node_run) return node_run;
    // 'completed' is in the list because the executor checks the structured output after
    // complete_node_execution has stored the execution. Without it, a refused output would leave a
    // completed execution under a failed node run.
    return tx.run(
        "UPDATE execution_runs SET status = 'failed', summary = ?1, finished_at = ?2 WHERE id = ?3 AND status IN "
        "('running', 'waiting', 'completed')",
        error, *now, execution_run_id);
  });
}

}  // namespace morvane::process
