/*
 * Reads process runs from the database and builds the records that the run loop, the progress
 * stream and the state view work with. The read_ functions take an open transaction and can be
 * combined; the load_ functions wrap them in db_read. read_process_run_row is the common base: it
 * joins the run with its process and version, then parses the stored JSON columns. The detail adds
 * node runs with their execution steps, while the progress projection adds just the newest node
 * run and leaves the board out. Row readers pick columns by position, so each SELECT and its
 * reader must change together.
 */
#include "process/run_reads.hpp"

#include <fmt/format.h>

#include "chat/step_rows.hpp"
#include "db/db_facade.hpp"
#include "process/run_creation.hpp"
#include "records/approval_details.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

// The view points into the given string, so that string must outlive the result. The callers pass
// a named local or a field of one.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The JSON columns are kept as raw text here. Parsing can fail, so it is left to
// read_process_run_row, which can return the error.
struct HeaderRow {
  records::ProcessRunRecord run;
  std::optional<std::string> waiting_gate_json;
  std::optional<std::string> checkpoint_json;
  std::string snapshot_json;
};

// Positions follow the SELECT in read_process_run_row. Note that column 7 is the next node and
// column 8 the summary, the reverse of their order in the record.
HeaderRow read_header(const db::Statement& row) {
  // Column 5 holds the result of kLatestKnownVersionSql. Where that is NULL, the process's current
  // published version in column 15 is used; if both are NULL the field stays empty.
  auto latest = row.column_optional_text(5);
  if (!latest) latest = row.column_optional_text(15);
  return HeaderRow{.run = {.id = row.column_text(0),
                           .workspace_thread_id = row.column_text(1),
                           .process_id = row.column_text(2),
                           .process_title = row.column_text(3),
                           .process_version = row.column_text(4),
                           .latest_known_version = std::move(latest),
                           .status = row.column_text(6),
                           .summary = row.column_text(8),
                           .next_node_id = row.column_optional_text(7),
                           .started_at = row.column_text(11),
                           .updated_at = row.column_text(12),
                           .finished_at = row.column_optional_text(13)},
                   .waiting_gate_json = row.column_optional_text(9),
                   .checkpoint_json = row.column_optional_text(10),
                   .snapshot_json = row.column_text(14)};
}

// Unlike the other row readers this one can fail: a warnings column that cannot be parsed gives an
// error instead of an approval without its warnings.
std::expected<records::ProcessNodeApprovalRecord, std::string> read_pending_approval(const db::Statement& row) {
  const auto warnings_text = row.column_optional_text(10);
  auto warnings = records::approval_warnings_from_column(view_of(warnings_text));
  if (!warnings) return std::unexpected(std::move(warnings.error()));
  std::string payload = row.column_text(13);
  // Taken from the payload before that string is moved into the record below.
  auto details = records::approval_details_from_payload(payload);
  return records::ProcessNodeApprovalRecord{.id = row.column_text(0),
                                            .run_id = row.column_text(1),
                                            .node_id = row.column_text(2),
                                            .node_label = row.column_text(3),
                                            .attempt = row.column_int64(4),
                                            .capability_kind = row.column_text(5),
                                            .capability_id = row.column_text(6),
                                            .capability_name = row.column_text(7),
                                            .effect = row.column_text(8),
                                            .summary = row.column_text(9),
                                            .warnings = std::move(*warnings),
                                            .created_at = row.column_text(11),
                                            .updated_at = row.column_text(12),
                                            .approval_details = std::move(details),
                                            .approval_payload_json = std::move(payload),
                                            .input_json = row.column_optional_text(14)};
}

// Columns 0 to 14 come from the node run itself and 15 to 19 are the token sums that node_runs
// adds. The orchestration fields start empty; attach_orchestration fills them for the detail view
// only.
ProcessNodeRunRecord read_node_run(const db::Statement& row) {
  return ProcessNodeRunRecord{.id = row.column_text(0),
                              .run_id = row.column_text(1),
                              .node_id = row.column_text(2),
                              .node_label = row.column_text(3),
                              .attempt = row.column_int64(4),
                              .status = row.column_text(5),
                              .raw_response = row.column_optional_text(6),
                              .input_json = row.column_optional_text(7),
                              .output_json = row.column_optional_text(8),
                              .branch_edge_id = row.column_optional_text(9),
                              .note = row.column_optional_text(10),
                              .invalidated_at = row.column_optional_text(11),
                              .invalidation_reason = row.column_optional_text(12),
                              .started_at = row.column_text(13),
                              .finished_at = row.column_optional_text(14),
                              .usage = {.output_tokens = row.column_int64(15),
                                        .reasoning_tokens = row.column_int64(16),
                                        .cache_write_tokens = row.column_int64(17),
                                        .cache_read_tokens = row.column_int64(18),
                                        .non_cache_input_tokens = row.column_int64(19)},
                              .orchestration_run = std::nullopt,
                              .orchestration_steps = {}};
}

// Newest first: later start, then later insert.
std::expected<std::vector<ProcessNodeRunRecord>, std::string> node_runs(db::Transaction& tx,
                                                                        const std::string& run_id, int limit) {
  // Builds one subquery per token column. SUM over no rows is NULL in SQL, so COALESCE turns a
  // node run without usage events into 0. Column names cannot be bound as parameters, so they are
  // put into the text; they must stay literals like those below.
  const auto usage = [](const char* column) {
    return fmt::format("COALESCE((SELECT SUM(u.{0}) FROM process_model_usage_events u WHERE u.process_node_run_id = "
                       "n.id), 0)",
                       column);
  };
  // The limit counts from the newest, so when a run has more node runs than allowed the oldest are
  // left out. The order of the usage calls must match columns 15 to 19 in read_node_run.
  return tx.query_rows(
      fmt::format("SELECT n.id, n.run_id, n.node_id, n.node_label, n.attempt, n.status, n.raw_response, n.input_json, "
                  "n.output_json, n.branch_edge_id, n.note, n.invalidated_at, n.invalidation_reason, n.started_at, "
                  "n.finished_at, {}, {}, {}, {}, {} FROM process_node_runs n WHERE n.run_id = ?1 "
                  "ORDER BY n.started_at DESC, n.rowid DESC LIMIT {}",
                  usage("output_tokens"), usage("reasoning_tokens"), usage("cache_write_tokens"),
                  usage("cache_read_tokens"), usage("non_cache_input_tokens"), limit),
      read_node_run, run_id);
}

// Adds the newest execution run of a node run, and that run's steps. A node run can have several
// execution runs; the older ones are not shown.
std::expected<void, std::string> attach_orchestration(db::Transaction& tx, ProcessNodeRunRecord& node_run) {
  auto run = tx.query_optional(
      "SELECT id, COALESCE(root_message_id, ''), top_agent, status, started_at, finished_at, summary FROM "
      "execution_runs WHERE process_node_run_id = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1",
      [](const db::Statement& row) {
        // Filled by position, so the order of the selected columns has to follow the fields of
        // chat::RunRecord.
        return chat::RunRecord{row.column_text(0), row.column_text(1),          row.column_text(2),
                               row.column_text(3), row.column_text(4),          row.column_optional_text(5),
                               row.column_text(6), std::nullopt};
      },
      node_run.id);
  if (!run) return std::unexpected(std::move(run.error()));
  // A node run without an execution run is normal and keeps its empty fields.
  if (!*run) return {};
  // Steps also come newest first, so the limit drops the oldest ones. They are handed on in that
  // order and are not turned round here.
  auto steps = tx.query_rows(fmt::format("SELECT {} FROM execution_steps WHERE run_id = ?1 ORDER BY started_at DESC, "
                                         "rowid DESC LIMIT {}",
                                         chat::kStepColumns, kMaxStateSteps),
                             chat::read_step_row, (*run)->id);
  if (!steps) return std::unexpected(std::move(steps.error()));
  // Assigned only once both queries have succeeded, so an error leaves node_run untouched. The
  // steps query also needs the run's id, which this move takes away.
  node_run.orchestration_run = std::move(**run);
  node_run.orchestration_steps = std::move(*steps);
  return {};
}

std::string not_found(const std::string& run_id) { return fmt::format(fmt::runtime(kProcessRunNotFound), shown_id(run_id)); }

}  // namespace

// Reads the run with its checkpoint, manual gate and pending approval, and with the board if
// asked. An unknown id gives an empty optional, not an error, so each caller can decide what a
// missing run means.
std::expected<std::optional<ProcessRunExecutionRecord>, std::string> read_process_run_row(db::Transaction& tx,
                                                                                          const std::string& run_id,
                                                                                          RunBoard board_read) {
  // The joins are inner joins: a run whose process or version row is missing looks the same as an
  // unknown id. When the board is skipped, an empty literal takes the place of the snapshot, which
  // keeps column 15 where read_header expects it and saves loading the text.
  auto header = tx.query_optional(
      fmt::format(
      "SELECT r.id, COALESCE(r.workspace_thread_id, ''), r.process_id, p.title, r.process_version, "
      "{}, r.status, r.next_node_id, COALESCE(r.summary, ''), r.waiting_gate_json, "
      "r.checkpoint_json, r.started_at, r.updated_at, r.finished_at, {}, p.current_published_version "
      "FROM process_runs r JOIN processes p ON p.id = r.process_id JOIN process_versions v ON v.process_id = "
      "r.process_id AND v.version = r.process_version WHERE r.id = ?1",
      kLatestKnownVersionSql, board_read == RunBoard::Read ? "v.snapshot_json" : "''"),
      read_header, run_id);
  if (!header) return std::unexpected(std::move(header.error()));
  if (!*header) return std::nullopt;
  HeaderRow& row = **header;
  // A stored value that cannot be parsed fails the whole read instead of being taken as a fresh
  // checkpoint. The view is valid because row points into header, which lives to the end of the
  // function.
  auto checkpoint = records::checkpoint_from_column(view_of(row.checkpoint_json));
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  auto gate = records::waiting_gate_from_column(view_of(row.waiting_gate_json));
  if (!gate) return std::unexpected(std::move(gate.error()));
  // Both the execution run and the node run must still be waiting, so an approval left over from
  // an ended node is not shown as pending. If several match, the one updated last is taken.
  auto approval = tx.query_optional(
      "SELECT pending.id, node_run.run_id, node_run.node_id, node_run.node_label, node_run.attempt, "
      "pending.capability_kind, pending.capability_id, pending.capability_name, pending.effect, pending.summary, "
      "pending.warnings_json, pending.created_at, pending.updated_at, pending.approval_payload_json, "
      "node_run.input_json FROM execution_pending_approvals pending JOIN execution_runs run ON run.id = "
      "pending.run_id JOIN process_node_runs node_run ON run.process_node_run_id = node_run.id WHERE "
      "node_run.run_id = ?1 AND run.status = 'waiting' AND node_run.status = 'waiting_capability_approval' "
      "ORDER BY pending.updated_at DESC, pending.rowid DESC LIMIT 1",
      read_pending_approval, run_id);
  if (!approval) return std::unexpected(std::move(approval.error()));
  // With RunBoard::Skip this stays a default board, so a caller that skips must not read it as the
  // process's real one. The run loop puts its kept copy in its place.
  records::ProcessBoardSnapshot board;
  if (board_read == RunBoard::Read) {
    auto read = json::from_json_text<records::ProcessBoardSnapshot>(row.snapshot_json);
    if (!read) return std::unexpected(std::move(read.error()));
    board = std::move(*read);
  }
  return ProcessRunExecutionRecord{.run = std::move(row.run),
                                   .snapshot = std::move(board),
                                   .checkpoint = std::move(*checkpoint),
                                   .waiting_manual_gate = std::move(*gate),
                                   .pending_capability_approval = std::move(*approval)};
}

// Builds the full state of a run: the board, the node runs with their execution steps, and the
// inputs it was started with.
std::expected<std::optional<ProcessRunDetail>, std::string> read_process_run_detail(db::Transaction& tx,
                                                                                    const std::string& run_id) {
  auto execution = read_process_run_row(tx, run_id);
  if (!execution) return std::unexpected(std::move(execution.error()));
  if (!*execution) return std::nullopt;
  auto runs = node_runs(tx, run_id, kMaxStateNodeRuns);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Makes one query for each node run and a second where an execution run exists, so three node
  // runs cost up to six. The number of node runs is capped by kMaxStateNodeRuns.
  for (auto& node_run : *runs)
    if (auto attached = attach_orchestration(tx, node_run); !attached) return std::unexpected(std::move(attached.error()));
  ProcessRunExecutionRecord& record = **execution;
  std::optional<nlohmann::json> start_inputs;
  // The start inputs are stored among the checkpoint's node outputs under a key of their own. They
  // can be moved out because the checkpoint does not go into the detail; without the key the field
  // stays empty.
  if (auto given = record.checkpoint.outputs_by_node.find(kStartInputsKey);
      given != record.checkpoint.outputs_by_node.end())
    start_inputs = std::move(given->second);
  return ProcessRunDetail{.run = std::move(record.run),
                          .snapshot = std::move(record.snapshot),
                          .node_runs = std::move(*runs),
                          .waiting_manual_gate = std::move(record.waiting_manual_gate),
                          .pending_capability_approval = std::move(record.pending_capability_approval),
                          .start_inputs = std::move(start_inputs)};
}

std::expected<std::optional<ProcessRunProgressProjection>, std::string> read_process_node_runs(
    db::Transaction& tx, const std::string& run_id) {
  // A progress event shows no board.
  auto execution = read_process_run_row(tx, run_id, RunBoard::Skip);
  if (!execution) return std::unexpected(std::move(execution.error()));
  if (!*execution) return std::nullopt;
  // One row is enough, as the newest comes first. Its execution steps are not attached, which
  // keeps this read small, as it is repeated for each progress message.
  auto latest = node_runs(tx, run_id, 1);
  if (!latest) return std::unexpected(std::move(latest.error()));
  ProcessRunExecutionRecord& record = **execution;
  // A run that has not started a node yet has no node run, and the field is then empty.
  return ProcessRunProgressProjection{
      .run = std::move(record.run),
      .node_run = latest->empty() ? std::nullopt : std::optional<ProcessNodeRunRecord>(std::move(latest->front())),
      .waiting_manual_gate = std::move(record.waiting_manual_gate),
      .pending_capability_approval = std::move(record.pending_capability_approval)};
}

// Here a missing run is an error, unlike in read_process_run_detail, so a caller that gets a value
// has a real run.
std::expected<ProcessRunDetail, std::string> load_process_run_state(const db::DbHandle& db, const std::string& run_id) {
  return db::db_read(db, kOpLoadProcessRunState, run_id,
                     [run_id](db::Transaction& tx) -> std::expected<ProcessRunDetail, std::string> {
                       auto detail = read_process_run_detail(tx, run_id);
                       if (!detail) return std::unexpected(std::move(detail.error()));
                       if (!*detail) return std::unexpected(not_found(run_id));
                       return std::move(**detail);
                     });
}

// Used by the run loop on each turn. The board choice is passed straight on, so a result loaded
// with RunBoard::Skip carries an empty snapshot.
std::expected<ProcessRunExecutionRecord, std::string> load_process_run_execution(const db::DbHandle& db,
                                                                                 const std::string& run_id,
                                                                                 RunBoard board) {
  return db::db_read(db, kOpLoadProcessRunExecution, run_id,
                     [run_id, board](db::Transaction& tx) -> std::expected<ProcessRunExecutionRecord, std::string> {
                       auto record = read_process_run_row(tx, run_id, board);
                       if (!record) return std::unexpected(std::move(record.error()));
                       if (!*record) return std::unexpected(not_found(run_id));
                       return std::move(**record);
                     });
}

// A missing run stays an empty optional here. emit_process_run_progress takes that, like an error,
// as a reason to stream nothing.
std::expected<std::optional<ProcessRunProgressProjection>, std::string> load_progress_projection(
    const db::DbHandle& db, const std::string& run_id) {
  return db::db_read(db, kOpLoadProgressProjection, run_id,
                     [run_id](db::Transaction& tx) { return read_process_node_runs(tx, run_id); });
}

std::expected<std::optional<std::string>, std::string> load_run_trigger_event(const db::DbHandle& db,
                                                                             const std::string& run_id) {
  // The inner optional is the column itself: a run that was not started by an event holds NULL and
  // yields an empty value, which is not an error.
  return db::db_read(db, kOpLoadRunTriggerEvent, run_id, [run_id](db::Transaction& tx) {
    return tx.query_one("SELECT trigger_event_id FROM process_runs WHERE id = ?1",
                        [](const db::Statement& row) { return row.column_optional_text(0); }, run_id);
  });
}

}  // namespace morvane::process
