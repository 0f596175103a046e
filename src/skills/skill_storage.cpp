/*
 * Reads and changes the database rows behind skills: enterprise_artifacts, which describes managed
 * skills, and skill_settings, which holds the on/off flag per skill id. Each function passes a
 * lambda to db_read or db_write together with an operation name and a subject, and runs its SQL on
 * the transaction it is handed. The two tables meet in list_skill_metadata, which merges them into
 * one map.
 */
#include "skills/skill_storage.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/time.hpp"

namespace morvane::skills {

// An id found in neither table is absent from the result, so callers must handle a missing entry
// as well as an unset `enabled`.
std::expected<std::map<std::string, SkillMetadata>, std::string> list_skill_metadata(const db::DbHandle& db) {
  return db::db_read(db, kOpMetadataList, "all",
                     [](db::Transaction& tx) -> std::expected<std::map<std::string, SkillMetadata>, std::string> {
                       // Carries the map key along with the metadata, because the row callback
                       // returns a single value.
                       struct Artifact {
                         std::string key;
                         SkillMetadata meta;
                       };
                       auto artifacts = tx.query_rows(
                           "SELECT artifact_id, local_id, revision, status, last_error FROM enterprise_artifacts "
                           "WHERE kind='skill'",
                           [](const db::Statement& row) {
                             std::string artifact_id = row.column_text(0);
                             std::string status = row.column_text(3);
                             // Keyed by the local id where there is one, otherwise by the artifact
                             // id: artifact "a1" with a null local_id is stored under "a1". The
                             // artifact id is kept as managed_resource_id in both cases.
                             return Artifact{
                                 .key = row.column_optional_text(1).value_or(artifact_id),
                                 .meta = SkillMetadata{
                                     .managed_by = status == "published" ? kManagedByPublisher : kManagedByEnterprise,
                                     .managed_resource_id = artifact_id,
                                     .revision = row.column_text(2),
                                     .sync_status = status,
                                     .last_sync_error = row.column_optional_text(4),
                                     .enabled = std::nullopt,
                                 }};
                           });
                       if (!artifacts) return std::unexpected(std::move(artifacts.error()));
                       std::map<std::string, SkillMetadata> out;
                       // Assigns the whole entry, with `enabled` unset, so this loop must run
                       // before the flags are merged or it would wipe them.
                       for (auto& artifact : *artifacts) out[artifact.key] = std::move(artifact.meta);
                       auto flags = tx.query_rows("SELECT skill_id, enabled FROM skill_settings",
                                                  [](const db::Statement& row) {
                                                    return std::pair(row.column_text(0), row.column_int64(1) != 0);
                                                  });
                       if (!flags) return std::unexpected(std::move(flags.error()));
                       // Sets just the flag on an existing entry. For a skill with no artifact
                       // row, operator[] creates an entry that carries the flag and otherwise
                       // default metadata.
                       for (auto& [id, enabled] : *flags) out[id].enabled = enabled;
                       return out;
                     });
}

std::expected<std::vector<ManagedSkillRow>, std::string> list_managed_skills(const db::DbHandle& db) {
  return db::db_read(db, kOpManagedList, "all", [](db::Transaction& tx) {
    // Rows in status 'error' are included, so a quarantined skill stays listed with its message;
    // rows without a folder are not. The last sync time belongs to the 'active' connection, so it
    // is the same on each row, and null when there is no such connection.
    return tx.query_rows(
        "SELECT artifact_id, local_id, folder_path, manifest_json, status, (SELECT last_sync_at FROM "
        "enterprise_connections WHERE id='active'), last_error FROM enterprise_artifacts WHERE local_kind='skill' AND "
        "folder_path IS NOT NULL AND status IN ('installed','published','error') ORDER BY artifact_id",
        [](const db::Statement& row) {
          // Columns are read by position, so the SELECT list and these indexes change together;
          // the subquery is column 5.
          return ManagedSkillRow{
              .artifact_id = row.column_text(0),
              .local_id = row.column_optional_text(1),
              .folder_path = row.column_text(2),
              .manifest_json = row.column_text(3),
              .status = row.column_text(4),
              .last_sync_at = row.column_optional_text(5),
              .last_error = row.column_optional_text(6),
          };
        });
  });
}

std::expected<void, std::string> set_skill_enabled_row(const db::DbHandle& db, const std::string& skill_id,
                                                       bool enabled, const std::string& now) {
  return db::db_write(db, kOpSetEnabled, skill_id, [&](db::Transaction& tx) {
    // Inserts the flag, or updates it when the skill already has a row; `excluded` names the
    // values that were to be inserted. ON CONFLICT relies on skill_id being unique. The flag is
    // stored as 1 or 0 and read back as "not 0".
    return tx.run(
        "INSERT INTO skill_settings (skill_id, enabled, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(skill_id) DO "
        "UPDATE SET enabled=excluded.enabled, updated_at=excluded.updated_at",
        skill_id, static_cast<std::int64_t>(enabled ? 1 : 0), now);
  });
}

std::expected<void, std::string> move_skill_settings_row(const db::DbHandle& db, const std::string& old_id,
                                                         const std::string& new_id, const std::string& now) {
  return db::db_write(db, kOpMoveSettings, old_id, [&](db::Transaction& tx) {
    // The new id is bound first and the old one last, matching ?1 and ?3. An old id without a row
    // matches nothing, which is no SQL error; a new id that already has a row breaks uniqueness
    // and fails the update.
    return tx.run("UPDATE skill_settings SET skill_id=?1, updated_at=?2 WHERE skill_id=?3", new_id, now, old_id);
  });
}

// Afterwards the id has no stored flag, so list_skill_metadata no longer reports one for it.
std::expected<void, std::string> delete_skill_settings_row(const db::DbHandle& db, const std::string& skill_id) {
  return db::db_write(db, kOpDeleteSettings, skill_id, [&](db::Transaction& tx) {
    return tx.run("DELETE FROM skill_settings WHERE skill_id = ?1", skill_id);
  });
}

std::expected<void, std::string> quarantine_managed_skill(const db::DbHandle& db, const std::string& artifact_id,
                                                          const std::string& message) {
  // The return type is spelled out because the two returns below have different types.
  return db::db_write(db, kOpQuarantine, artifact_id, [&](db::Transaction& tx) -> std::expected<void, std::string> {
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // Changes the status, message and time but leaves folder_path and revision alone, so the row
    // still matches list_managed_skills as long as it has a folder.
    return tx.run("UPDATE enterprise_artifacts SET status='error', last_error=?1, updated_at=?2 WHERE artifact_id=?3",
                  message, *now, artifact_id);
  });
}

}  // namespace morvane::skills
