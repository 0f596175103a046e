/*
 * Prepares what a process run needs to begin: it picks a version, verifies and parses its board
 * snapshot, and inserts the run's row after checking the conversation and the limits on nested
 * runs. Those limits rest on parent_run_id, which links runs into trees that recursive queries
 * walk upwards to the root and down again. Functions that take a transaction can be joined to a
 * larger read or write, while those that take a database handle open their own. The remaining
 * reads give a restart its recorded inputs and its parent.
 */
#include "process/run_creation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "process/board_walk.hpp"
#include "process/process_runner.hpp"
#include "process/run_reads.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

// The column numbers passed in are positions in the select list of resolve_process_version_job: 4
// is snapshot_json and 7 the receipt. Reordering that list means changing them as well.
std::string conversion_error(int column, std::string_view message) {
  return fmt::format("Conversion error from type Text at index: {}, {}", column, message);
}

// Compares hex digests without regard to ASCII case, so "AB12" equals "ab12". The size test must
// come first, because std::equal with a single iterator for the second range would read past the
// end of a shorter receipt.
bool same_digest(std::string_view digest, std::string_view receipt) {
  return digest.size() == receipt.size() && std::equal(digest.begin(), digest.end(), receipt.begin(), [](char a, char b) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

struct VersionRow {
  records::ProcessVersionRecord record;
  std::string snapshot_json;
  std::optional<std::string> managed_by;
  std::optional<std::string> receipt;
};

// The digest is checked before the snapshot is parsed, so a changed managed
// board is refused without being read.
std::expected<records::ProcessVersionRecord, std::string> verified_version(VersionRow row) {
  // Compared as an optional: a process without managed_by is not equal to the text and goes
  // straight to parsing.
  if (row.managed_by == "enterprise") {
    if (!row.receipt || trim_unicode_whitespace(*row.receipt).empty())
      return std::unexpected(conversion_error(7, kNoContentReceipt));
    if (!same_digest(sha256_hex(row.snapshot_json), *row.receipt))
      return std::unexpected(conversion_error(4, kSnapshotChanged));
  }
  auto board = json::from_json_text<records::ProcessBoardSnapshot>(row.snapshot_json);
  if (!board) return std::unexpected(conversion_error(4, board.error()));
  row.record.snapshot = std::move(*board);
  return std::move(row.record);
}

// A run and the runs above it, each with its depth counted from the run;
// the walk stops one past the nesting limit.
constexpr const char* kAncestors =
    "WITH RECURSIVE up(id, parent, depth) AS (SELECT id, parent_run_id, 1 FROM process_runs WHERE id = ?1 "
    "UNION ALL SELECT p.id, p.parent_run_id, up.depth + 1 FROM process_runs p JOIN up ON p.id = up.parent "
    "WHERE up.depth <= ?2)";

}  // namespace

std::expected<records::ProcessVersionRecord, std::string> resolve_process_version_job(
    db::Transaction& tx, const std::string& process_id, const std::optional<std::string>& version) {
  std::string resolved;
  // An explicit version is used as given, so the archived flag and the current published version
  // play no part in this case.
  if (version) {
    resolved = *version;
  } else {
    auto current = tx.query_optional(
        "SELECT current_published_version FROM processes WHERE id = ?1 AND archived = 0",
        [](const db::Statement& row) { return row.column_optional_text(0); }, process_id);
    if (!current) return std::unexpected(std::move(current.error()));
    // Two empty cases meet here: no row, because the process is unknown or archived, and a row
    // whose published version is NULL.
    if (!*current || !**current) return std::unexpected(fmt::format(fmt::runtime(kNoPublishedVersion), process_id));
    resolved = std::move(***current);
  }
  // The LEFT JOIN keeps processes that have no artifact. Their receipt is then NULL, which
  // verified_version refuses only for enterprise-managed ones.
  auto row = tx.query_optional(
      "SELECT pv.process_id, pv.version, pv.title, pv.preview, pv.snapshot_json, pv.published_at, p.managed_by, "
      "json_extract(a.manifest_json, '$.installed_content_sha256') FROM process_versions pv JOIN processes p ON "
      "p.id = pv.process_id LEFT JOIN enterprise_artifacts a ON a.artifact_id = p.managed_resource_id "
      "WHERE pv.process_id = ?1 AND pv.version = ?2",
      [](const db::Statement& r) {
        return VersionRow{.record = {.process_id = r.column_text(0),
                                     .version = r.column_text(1),
                                     .title = r.column_text(2),
                                     .preview = r.column_text(3),
                                     .published_at = r.column_text(5),
                                     .snapshot = {}},
                          .snapshot_json = r.column_text(4),
                          .managed_by = r.column_optional_text(6),
                          .receipt = r.column_optional_text(7)};
      },
      process_id, resolved);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(fmt::format("Process version '{}@{}' was not found", process_id, resolved));
  return verified_version(std::move(**row));
}

std::expected<records::ProcessVersionRecord, std::string> resolve_process_version(
    const db::DbHandle& db, const std::string& process_id, const std::optional<std::string>& version) {
  return db::db_read(db, kOpResolveProcessVersion, process_id, [process_id, version](db::Transaction& tx) {
    return resolve_process_version_job(tx, process_id, version);
  });
}

// Counts the run itself as 1. In a chain root, A, B the depth of B is 3. The walk goes on only
// from rows at or below the limit, so with a limit of 3 it returns at most 4, enough to show that
// the limit is passed without climbing a longer chain.
std::expected<std::size_t, std::string> nesting_depth(db::Transaction& tx, std::string_view run_id) {
  auto depth = tx.query_optional(
      std::string(kAncestors) + " SELECT MAX(depth) FROM up",
      [](const db::Statement& row) { return row.column_int64(0); }, run_id,
      static_cast<std::int64_t>(kMaxProcessNesting));
  if (!depth) return std::unexpected(std::move(depth.error()));
  return static_cast<std::size_t>(depth->value_or(0));
}

// Climbs to the topmost run reached, then collects all its descendants. If root R started A and B,
// and A started C, asking for C finds R at depth 3 and collects R, A, B and C; less the root that
// makes 3. UNION drops duplicates, so the downward walk ends even if rows were linked in a circle.
// The top is the true root only while the chain is within the nesting limit, so callers should
// test the depth first.
std::expected<std::size_t, std::string> runs_under_root(db::Transaction& tx, std::string_view run_id) {
  auto count = tx.query_optional(
      std::string(kAncestors) + ", "
      "down(id) AS (SELECT id FROM up WHERE depth = (SELECT MAX(depth) FROM up) "
      "UNION SELECT p.id FROM process_runs p JOIN down ON p.parent_run_id = down.id) "
      "SELECT COUNT(*) - 1 FROM down",
      [](const db::Statement& row) { return row.column_int64(0); }, run_id,
      static_cast<std::int64_t>(kMaxProcessNesting));
  if (!count) return std::unexpected(std::move(count.error()));
  // An unknown run leaves `down` empty and the query gives 0 - 1 = -1, which is raised to 0 before
  // the cast to an unsigned type.
  return static_cast<std::size_t>(std::max<std::int64_t>(0, count->value_or(0)));
}

std::expected<void, std::string> create_process_run(const db::DbHandle& db, const NewProcessRun& run) {
  return db::db_write(db, kOpCreateProcessRun, run.id, [run](db::Transaction& tx) -> std::expected<void, std::string> {
    // Looked up separately so that a missing conversation gets a message naming it.
    auto thread = tx.query_optional("SELECT 1 FROM conversations WHERE id = ?1",
                                    [](const db::Statement& row) { return row.column_int64(0); },
                                    run.workspace_thread_id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (!*thread)
      return std::unexpected(fmt::format(fmt::runtime(kConversationMissing), shown_id(run.workspace_thread_id)));
    // Checked in the write that adds the run: two runs of one tree starting
    // at once cannot both take the last place.
    if (run.parent) {
      auto depth = nesting_depth(tx, run.parent->run_id);
      if (!depth) return std::unexpected(std::move(depth.error()));
      // The depth is the parent's, and the new run would sit one lower. With a limit of 3, a
      // parent at depth 2 may start a run at depth 3, while a parent at depth 3 may not.
      if (*depth >= kMaxProcessNesting) return std::unexpected(run.parent->too_deep);
      auto started = runs_under_root(tx, run.parent->run_id);
      if (!started) return std::unexpected(std::move(started.error()));
      // Counts the runs already there, without the root. With a limit of 10, nine existing runs
      // leave room for a tenth, and ten are refused.
      if (*started >= kMaxProcessTreeRuns) return std::unexpected(run.parent->too_many);
    }
    const std::optional<std::string> parent = run.parent ? std::optional(run.parent->run_id) : std::nullopt;
    // The placeholders are numbered, so values bind by number and not by place in the text: the
    // starting summary is bound ninth and the parent tenth, though ?9 stands before ?5.
    return tx.run(
        "INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, latest_known_version, status, "
        "summary, next_node_id, waiting_gate_json, checkpoint_json, started_at, updated_at, finished_at, "
        "trigger_event_id, parent_run_id) VALUES (?1, ?2, ?3, ?4, ?4, 'running', ?9, ?5, NULL, ?6, ?7, ?7, NULL, ?8, "
        "?10)",
        run.id, run.workspace_thread_id, run.process_id, run.version, run.next_node_id, run.checkpoint_json,
        run.created_at, run.trigger_event_id, kStartingProcess, parent);
  });
}

std::expected<std::optional<std::string>, std::string> load_parent_run_id(const db::DbHandle& db,
                                                                          const std::string& run_id) {
  return db::db_read(db, kOpLoadRestartInput, run_id,
                     [run_id](db::Transaction& tx) -> std::expected<std::optional<std::string>, std::string> {
                       auto parent = tx.query_optional("SELECT parent_run_id FROM process_runs WHERE id = ?1",
                                                       [](const db::Statement& row) {
                                                         return row.column_optional_text(0);
                                                       },
                                                       run_id);
                       if (!parent) return std::unexpected(std::move(parent.error()));
                       // No row gives none here; a root's NULL parent gives none through the inner
                       // optional returned on the next line.
                       if (!*parent) return std::nullopt;
                       return std::move(**parent);
                     });
}

std::optional<std::string> first_node_after_start(const records::ProcessBoardSnapshot& board) {
  return first_edge_target(board, kStartInputsKey);
}

std::expected<std::optional<nlohmann::json>, std::string> load_restart_input(const db::DbHandle& db,
                                                                            const std::string& run_id) {
  return db::db_read(db, kOpLoadRestartInput, run_id,
                     [run_id](db::Transaction& tx) -> std::expected<std::optional<nlohmann::json>, std::string> {
                       auto run = read_process_run_row(tx, run_id);
                       if (!run) return std::unexpected(std::move(run.error()));
                       if (!*run) return std::nullopt;
                       const auto& outputs = (*run)->checkpoint.outputs_by_node;
                       const auto found = outputs.find(kStartInputsKey);
                       // A run whose checkpoint holds no start inputs gives the same empty result
                       // as an unknown run, so the caller cannot tell the two apart.
                       if (found == outputs.end()) return std::nullopt;
                       return found->second;
                     });
}

}  // namespace morvane::process
