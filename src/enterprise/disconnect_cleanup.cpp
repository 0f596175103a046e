/*
 * Clears from the database what an enterprise connection installed, and lists the managed runtimes
 * to stop beforehand. The disconnect transaction first reads the artifact rows, because they name
 * the local rows and folders to release. It then walks them, passing processes to release_process
 * and reducing folder paths to root-relative ones for file jobs. The artifact table is emptied
 * near the end, so the runtimes have to be listed earlier; afterwards that query finds nothing. A
 * failed step ends the work at once with its error text.
 */
#include "enterprise/disconnect_cleanup.hpp"

#include <algorithm>
#include <optional>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "utils/time.hpp"
#include "workspace/file_jobs.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

struct ArtifactRow {
  std::string local_kind;
  std::string local_id;
  std::string status;
  std::optional<std::string> folder_path;
};

// The current owner decides the outcome: "enterprise_publisher" processes are handed back
// unlocked, "enterprise" ones are deleted or archived, and a process with another owner is left as
// it is.
std::expected<void, std::string> release_process(db::Transaction& tx, const std::string& id, const std::string& now) {
  auto managed_by = tx.query_optional(
      "SELECT managed_by FROM processes WHERE id = ?1", [](const db::Statement& r) { return r.column_optional_text(0); },
      id);
  if (!managed_by) return std::unexpected(std::move(managed_by.error()));
  // The result nests three levels: the query may fail, the row may be missing and the column may
  // be NULL. The last two mean there is nothing to release, which counts as success.
  if (!*managed_by || !**managed_by) return {};
  const std::string& owner = ***managed_by;
  if (owner == "enterprise_publisher")
    return tx.run(
        "UPDATE processes SET managed_by = NULL, managed_resource_id = NULL, locked = 0, updated_at = ?2 WHERE id = ?1",
        id, now);
  if (owner != "enterprise") return {};
  auto runs = tx.query_one("SELECT EXISTS (SELECT 1 FROM process_runs WHERE process_id = ?1)",
                           [](const db::Statement& r) { return r.column_int64(0); }, id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // A process with recorded runs keeps its row, so those runs still have a process to refer to. It
  // stays locked and owned by 'enterprise'.
  if (*runs != 0)
    return tx.run(
        "UPDATE processes SET archived = 1, locked = 1, updated_at = ?2 WHERE id = ?1 AND managed_by = 'enterprise'",
        id, now);
  return tx.run("DELETE FROM processes WHERE id = ?1 AND managed_by = 'enterprise'", id);
}

}  // namespace

// With root "/data/files", the folder "/data/files/skills/a/" gives "skills/a", while
// "/data/files2/a" gives nothing because "files2" and "files" differ as components. The comparison
// is lexical: ".." is folded, but links on disk are not resolved.
std::optional<std::string> path_below_root(const std::string& folder, const fs::path& root) {
  // Normal form without a trailing "/", so that components compare whole.
  auto normal = [](fs::path path) {
    path = path.lexically_normal();
    // A trailing "/" leaves an empty last component, and a root of "/data/files/" would then fail
    // to match "/data/files/a".
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
  };
  const fs::path inner = normal(folder);
  const fs::path base = normal(root);
  if (!inner.is_absolute() || !base.is_absolute()) return std::nullopt;
  auto [rest, unmatched] = std::mismatch(inner.begin(), inner.end(), base.begin(), base.end());
  // Root components left over mean the folder lies above or beside the root.
  if (unmatched != base.end()) return std::nullopt;
  fs::path below;
  for (; rest != inner.end(); ++rest) below /= *rest;
  std::string text = below.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<std::vector<SecretOwner>, std::string> run_disconnect_local_state(const db::DbHandle& db,
                                                                                const std::string& now,
                                                                                const fs::path& files_root) {
  return db::db_write(
      db, kOpDisconnectLocalState, kActiveRow,
      [&](db::Transaction& tx) -> std::expected<std::vector<SecretOwner>, std::string> {
        auto rows = tx.query_rows(
            "SELECT local_kind, local_id, status, folder_path FROM enterprise_artifacts "
            "WHERE local_kind IS NOT NULL AND local_id IS NOT NULL",
            [](const db::Statement& r) {
              return ArtifactRow{r.column_text(0), r.column_text(1), r.column_text(2), r.column_optional_text(3)};
            });
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<SecretOwner> owners;
        const std::int64_t due = unix_seconds_now();
        for (const auto& row : *rows) {
          // Starts as success, so a kind without a branch below deletes no local row and still has
          // its folder considered.
          std::expected<void, std::string> done;
          if (row.local_kind == "model_endpoint") {
            done = tx.run("DELETE FROM model_endpoints WHERE id = ?1 AND managed_by = 'enterprise'", row.local_id);
            if (done) owners.push_back({"model_endpoint", row.local_id});
          } else if (row.local_kind == "process") {
            done = release_process(tx, row.local_id, now);
          } else if (row.local_kind == "mcp") {
            done = tx.run("DELETE FROM mcp_servers WHERE id = ?1", row.local_id);
            // The secret owner type is not the artifact kind: "mcp" becomes "mcp_server" here, and
            // "a2a" becomes "a2a_agent" below.
            if (done) owners.push_back({"mcp_server", row.local_id});
          } else if (row.local_kind == "a2a") {
            done = tx.run("DELETE FROM a2a_agents WHERE id = ?1", row.local_id);
            if (done) owners.push_back({"a2a_agent", row.local_id});
          }
          if (!done) return std::unexpected(std::move(done.error()));
          // The folder of a published artifact stays, wherever it lies.
          if (row.status == "published" || !row.folder_path) continue;
          // A folder outside the managed root is not ours to remove; the
          // root itself gives an empty path, which the job refuses.
          const auto below = path_below_root(*row.folder_path, files_root);
          if (!below) continue;
          // Queued through the same transaction, so the job is stored together with the removal of
          // the rows that named the folder.
          auto queued = workspace::enqueue_file_job(tx, workspace::FileJobOperation::retire_revision, *below, due);
          if (!queued) return std::unexpected(std::move(queued.error()));
        }
        // Has to follow the loop, which may have deleted the active endpoint. An enabled endpoint
        // then takes over, locked ones first and the newest among equals; with none enabled the
        // setting becomes NULL.
        if (auto picked = tx.run(
                "UPDATE app_settings SET active_model_endpoint_id = (SELECT id FROM model_endpoints WHERE enabled = 1 "
                "ORDER BY locked DESC, created_at DESC LIMIT 1), updated_at = ?1 WHERE id = 'app' AND "
                "active_model_endpoint_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM model_endpoints WHERE id = "
                "app_settings.active_model_endpoint_id)",
                now);
            !picked)
          return std::unexpected(std::move(picked.error()));
        for (const char* sql : {"DELETE FROM enterprise_artifacts", "DELETE FROM enterprise_file_access_policies",
                                "DELETE FROM enterprise_file_access_state",
                                "UPDATE enterprise_sync_generations SET status = 'retired' "
                                "WHERE status IN ('current', 'retiring')"}) {
          if (auto ran = tx.run(sql); !ran) return std::unexpected(std::move(ran.error()));
        }
        // Generations that had not become current end as 'failed' with the reason stored, unlike
        // the 'retired' ones above.
        if (auto failed = tx.run(
                "UPDATE enterprise_sync_generations SET status = 'failed', error = ?1 "
                "WHERE status IN ('planning', 'staging', 'ready')",
                kDisconnectedDuringSync);
            !failed)
          return std::unexpected(std::move(failed.error()));
        // The connection row is updated rather than deleted, and ?1 fills both timestamps.
        if (auto marked = tx.run(
                "UPDATE enterprise_connections SET status = 'disconnected', sync_status = 'disconnected', "
                "disconnected_at = ?1, updated_at = ?1 WHERE id = ?2",
                now, kActiveRow);
            !marked)
          return std::unexpected(std::move(marked.error()));
        return owners;
      });
}

std::expected<std::vector<RuntimeArtifact>, std::string> list_runtime_artifacts(const db::DbHandle& db) {
  return db::db_read(db, kOpRuntimeArtifacts, kActiveRow, [](db::Transaction& tx) {
    return tx.query_rows(
        "SELECT local_kind, local_id FROM enterprise_artifacts WHERE local_kind IN ('mcp', 'a2a') AND local_id IS "
        "NOT NULL ORDER BY artifact_id",
        [](const db::Statement& r) { return RuntimeArtifact{r.column_text(0), r.column_text(1)}; });
  });
}

}  // namespace morvane::enterprise
