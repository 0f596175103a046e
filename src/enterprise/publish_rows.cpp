/*
 * Reads and writes the database rows that publishing depends on. The lookups turn a local id into
 * an enterprise id through first_text, which folds a missing row and a NULL column into one empty
 * result, so callers see an error, nothing, or an id. The local-files check walks a board and its
 * published sub-processes inside one read transaction. The two marks store the outcome of a
 * publish, and the lookups later read those same columns back.
 */
#include "enterprise/publish_rows.hpp"

#include <unordered_set>
#include <vector>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/json/codec.hpp"

namespace morvane::enterprise {

namespace {

std::optional<std::string> text_of(const db::Statement& row) { return row.column_optional_text(0); }

// The row callback itself returns an optional, so a result has three layers: the error, whether a
// row exists, and whether its column is non-NULL.
OptionalId first_text(db::Transaction& tx, const char* sql, const std::string& value) {
  auto row = tx.query_optional(sql, text_of, value);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

}  // namespace

std::expected<void, std::string> ensure_no_local_file_bindings(const db::DbHandle& db,
                                                               const records::ProcessBoardSnapshot& snapshot) {
  return db::db_read(db, kOpProcessLocalFiles, "validate",
                     [graph = snapshot](db::Transaction& tx) -> std::expected<void, std::string> {
                       // An explicit stack replaces recursion, so the nesting depth of
                       // sub-processes cannot exhaust the call stack.
                       std::vector<records::ProcessBoardSnapshot> stack{graph};
                       std::unordered_set<std::string> visited;
                       while (!stack.empty()) {
                         const records::ProcessBoardSnapshot current = std::move(stack.back());
                         stack.pop_back();
                         for (const auto& node : current.nodes) {
                           // File entries are looked for at every node visited, including those of
                           // sub-processes; one entry anywhere fails the whole check.
                           if (node.process_settings && node.process_settings->file_access &&
                               !node.process_settings->file_access->entries.empty())
                             return std::unexpected(std::string(kLocalFileBindings));
                           if (!node.sub_process_settings || node.sub_process_settings->process_id.empty()) continue;
                           const std::string& id = node.sub_process_settings->process_id;
                           // Marking an id before loading its board ends cycles: if A calls B and
                           // B calls A, both are loaded at most once. The starting board has no id
                           // here, so a cycle back to it loads its published version once.
                           if (!visited.insert(id).second) continue;
                           // The count covers distinct sub-process ids, not nodes: 512 pass and
                           // the 513th fails.
                           if (visited.size() > kMaxSubprocessIds)
                             return std::unexpected(std::string(kTooManySubprocesses));
                           auto text = first_text(tx,
                                                  "SELECT v.snapshot_json FROM processes p JOIN process_versions v ON "
                                                  "v.process_id=p.id AND v.version=p.current_published_version "
                                                  "WHERE p.id=?1",
                                                  id);
                           if (!text) return std::unexpected(std::move(text.error()));
                           // The join yields no row for an unknown process or one without a
                           // matching published version, and such a reference is passed over.
                           if (!*text) continue;
                           auto published = json::from_json_text<records::ProcessBoardSnapshot>(**text);
                           // A published board that cannot be decoded fails the check, since its
                           // bindings cannot be ruled out.
                           if (!published) return std::unexpected(std::move(published.error()));
                           stack.push_back(std::move(*published));
                         }
                       }
                       return {};
                     });
}

// Archived processes are not filtered out, unlike in is_process_publisher, so an archived process
// still yields its id.
OptionalId published_process_resource_id(const db::DbHandle& db, const std::string& process_id) {
  return db::db_read(db, kOpProcessResourceId, process_id, [id = process_id](db::Transaction& tx) {
    return first_text(tx,
                      "SELECT managed_resource_id FROM processes WHERE id = ?1 AND managed_by = 'enterprise_publisher'",
                      id);
  });
}

// Accepts published rows only; a skill that was merely installed from the enterprise gives an
// empty result.
OptionalId published_skill_resource_id(const db::DbHandle& db, const std::string& skill_id) {
  return db::db_read(db, kOpSkillResourceId, skill_id, [id = skill_id](db::Transaction& tx) {
    return first_text(tx,
                      "SELECT artifact_id FROM enterprise_artifacts WHERE kind = 'skill' AND local_kind = 'skill' "
                      "AND local_id = ?1 AND status = 'published'",
                      id);
  });
}

// Tries the reference as a local skill id first and then as an artifact id, so a whitelist may
// name a skill either way. Installed skills count too, as the enterprise already has them.
OptionalId skill_resource_id_for_filter(const db::DbHandle& db, const std::string& reference) {
  return db::db_read(db, kOpSkillResourceIdForFilter, reference, [ref = reference](db::Transaction& tx) -> OptionalId {
    auto local = first_text(tx,
                            "SELECT artifact_id FROM enterprise_artifacts WHERE kind = 'skill' AND local_kind = 'skill' "
                            "AND local_id = ?1 AND status IN ('installed', 'published')",
                            ref);
    // Returns on an error as well as on a hit; only an empty result goes on to the second query.
    if (!local || *local) return local;
    return first_text(tx,
                      "SELECT artifact_id FROM enterprise_artifacts WHERE kind = 'skill' AND artifact_id = ?1 "
                      "AND status IN ('installed', 'published')",
                      ref);
  });
}

// Finds endpoints managed by the enterprise; a purely local endpoint gives an empty result, which
// the publish mapping turns into a refusal.
OptionalId model_resource_id(const db::DbHandle& db, const std::string& endpoint_id) {
  return db::db_read(db, kOpModelResourceId, endpoint_id, [id = endpoint_id](db::Transaction& tx) {
    return first_text(tx,
                      "SELECT managed_resource_id FROM model_endpoints WHERE id = ?1 AND managed_by = 'enterprise' "
                      "AND managed_resource_id IS NOT NULL",
                      id);
  });
}

// Takes a local server id or a server name. With server s3 named "files" and installed from
// artifact a1, "s3" matches directly, while "files" is first resolved to "s3" and then looked up
// again.
OptionalId mcp_resource_id(const db::DbHandle& db, const std::string& reference) {
  return db::db_read(db, kOpMcpResourceId, reference, [ref = reference](db::Transaction& tx) -> OptionalId {
    constexpr const char* kByLocalId =
        "SELECT artifact_id FROM enterprise_artifacts WHERE local_kind = 'mcp' AND local_id = ?1 "
        "AND kind IN ('mcp_binary', 'mcp_http')";
    // The direct lookup comes first because it needs no row in mcp_servers.
    auto direct = first_text(tx, kByLocalId, ref);
    if (!direct || *direct) return direct;
    auto server = tx.query_optional("SELECT id FROM mcp_servers WHERE id = ?1 OR name = ?1 LIMIT 1", text_of, ref);
    if (!server) return std::unexpected(std::move(server.error()));
    // Neither a missing server nor a NULL id is an error; both mean there is no enterprise id.
    if (!*server || !**server) return std::optional<std::string>();
    return first_text(tx, kByLocalId, ***server);
  });
}

// Setting managed_by and managed_resource_id together is what makes published_process_resource_id
// and is_process_publisher recognise the row. Clearing locked goes with them in the same
// statement.
std::expected<void, std::string> mark_process_published(const db::DbHandle& db, const std::string& process_id,
                                                        const std::string& resource_id, const std::string& now) {
  return db::db_write(db, kOpProcessMarkPublished, process_id, [&](db::Transaction& tx) {
    return tx.run(
        "UPDATE processes SET managed_by = 'enterprise_publisher', managed_resource_id = ?1, locked = 0, "
        "updated_at = ?2 WHERE id = ?3",
        resource_id, now, process_id);
  });
}

// Inserts the artifact row or, when the artifact id exists, overwrites it. On a conflict
// installed_at is left out of the update, so publishing again keeps the first time and moves only
// last_verified_at and updated_at. An earlier last_error is cleared in both cases.
std::expected<void, std::string> mark_skill_published_row(const db::DbHandle& db, const PublishedSkillRow& row,
                                                           const std::string& now) {
  return db::db_write(db, kOpSkillMarkPublished, row.artifact_id, [&](db::Transaction& tx) {
    // ?10 is bound once and fills the three time columns, so a new row has equal times.
    return tx.run(
        "INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, description, "
        "local_kind, local_id, folder_path, manifest_json, content_sha256, status, last_error, installed_at, "
        "last_verified_at, updated_at) VALUES (?1, ?2, 'skill', ?3, ?4, ?5, 'skill', ?6, ?7, ?8, ?9, 'published', "
        "NULL, ?10, ?10, ?10) ON CONFLICT(artifact_id) DO UPDATE SET enterprise_id = excluded.enterprise_id, "
        "kind = 'skill', revision = excluded.revision, name = excluded.name, description = excluded.description, "
        "local_kind = 'skill', local_id = excluded.local_id, folder_path = excluded.folder_path, "
        "manifest_json = excluded.manifest_json, content_sha256 = excluded.content_sha256, status = 'published', "
        "last_error = NULL, last_verified_at = excluded.last_verified_at, updated_at = excluded.updated_at",
        row.artifact_id, row.enterprise_id, row.revision, row.name, row.description, row.local_id, row.folder_path,
        row.manifest_json, row.content_sha256, now);
  });
}

}  // namespace morvane::enterprise
