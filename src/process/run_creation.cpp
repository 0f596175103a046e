#include "process/run_creation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "process/board_walk.hpp"
#include "process/run_reads.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

std::string conversion_error(int column, std::string_view message) {
  return fmt::format("Conversion error from type Text at index: {}, {}", column, message);
}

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

}  // namespace

std::expected<records::ProcessVersionRecord, std::string> resolve_process_version_job(
    db::Transaction& tx, const std::string& process_id, const std::optional<std::string>& version) {
  std::string resolved;
  if (version) {
    resolved = *version;
  } else {
    auto current = tx.query_optional(
        "SELECT current_published_version FROM processes WHERE id = ?1 AND archived = 0",
        [](const db::Statement& row) { return row.column_optional_text(0); }, process_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current || !**current) return std::unexpected(fmt::format(fmt::runtime(kNoPublishedVersion), process_id));
    resolved = std::move(***current);
  }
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

std::expected<void, std::string> create_process_run(const db::DbHandle& db, const NewProcessRun& run) {
  return db::db_write(db, kOpCreateProcessRun, run.id, [run](db::Transaction& tx) {
    return tx.run(
        "INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, latest_known_version, status, "
        "summary, next_node_id, waiting_gate_json, checkpoint_json, started_at, updated_at, finished_at, "
        "trigger_event_id) VALUES (?1, ?2, ?3, ?4, ?4, 'running', ?9, ?5, NULL, ?6, ?7, ?7, NULL, ?8)",
        run.id, run.workspace_thread_id, run.process_id, run.version, run.next_node_id, run.checkpoint_json,
        run.created_at, run.trigger_event_id, kStartingProcess);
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
                       if (found == outputs.end()) return std::nullopt;
                       return found->second;
                     });
}

}  // namespace morvane::process
