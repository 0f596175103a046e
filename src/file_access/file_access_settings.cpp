/*
 * Builds the file access settings list shown as one sequence: the built-in folder, then stored
 * grants, then enterprise policies. Loading has two stages: one transaction reads the rows, then a
 * second step without the database works out availability and effective tier from them. The read
 * lock spans both stages, and a single value of now is used throughout, so a policy cannot expire
 * halfway through the list.
 */
#include "file_access/file_access_settings.hpp"

#include <chrono>
#include <iterator>

#include "db/db_facade.hpp"
#include "file_access/detail/access_decision.hpp"
#include "file_access/effective_access_roots.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {

// Made from the context alone, as this entry is not among the stored grants. Its timestamps stay
// empty, and the availability and effective tier set here are starting values that the list
// builder checks again.
FileAccessGrantRecord builtin_files_grant_record(const FileAccessContext& context) {
  FileAccessGrantRecord record;
  record.id = kBuiltinFilesGrantId;
  record.path = path_compare_key(context.files_root);
  record.display_path = strip_verbatim_prefix(context.files_root);
  record.kind = "folder";
  record.recursive = true;
  record.built_in = true;
  record.migrated_legacy = false;
  record.tier = FileAccessTier::Delete;
  record.owner = "built_in";
  record.availability = "available";
  record.effective_tier = FileAccessTier::Delete;
  return record;
}

std::expected<FileAccessSettingsRows, std::string> read_file_access_settings_rows(db::Transaction& tx,
                                                                                 std::int64_t now) {
  // The three reads share the caller's transaction, so the policy entries and the policy roots
  // come from the same state of the database.
  auto grants = read_file_access_grants(tx);
  if (!grants) return std::unexpected(std::move(grants.error()));
  auto policies = read_enterprise_policy_records(tx, now);
  if (!policies) return std::unexpected(std::move(policies.error()));
  auto roots = read_enterprise_policy_roots(tx);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return FileAccessSettingsRows{std::move(*grants), std::move(*policies), std::move(*roots)};
}

std::vector<FileAccessGrantRecord> file_access_settings_from_rows(const FileAccessContext& context,
                                                                  FileAccessSettingsRows rows, std::int64_t now) {
  // Shared by the root calculation and the loop below, so a path examined for one is not examined
  // again for the other.
  RootUsability usable;
  // Must run before the grants are moved into the list below, or the roots would be built from
  // emptied records.
  const auto roots = effective_access_roots_from(context, rows.grants, rows.policy_roots, now, usable);

  std::vector<FileAccessGrantRecord> records;
  records.reserve(1 + rows.grants.size() + rows.policies.size());
  records.push_back(builtin_files_grant_record(context));
  records.insert(records.end(), std::make_move_iterator(rows.grants.begin()),
                 std::make_move_iterator(rows.grants.end()));
  records.insert(records.end(), std::make_move_iterator(rows.policies.begin()),
                 std::make_move_iterator(rows.policies.end()));

  for (FileAccessGrantRecord& record : records) {
    // An unusable path overrides the status set earlier. Otherwise only "unchecked" becomes
    // "available", so a policy marked "expired" keeps that mark.
    if (!usable(record.display_path, record.kind)) {
      record.availability = "unavailable";
    } else if (record.availability == "unchecked") {
      record.availability = "available";
    }
    // Judged against all the roots, not just this entry, so the effective tier can differ from the
    // entry's own. No matching grant leaves it empty.
    auto grant = effective_grant_for_path(record.display_path, record.kind == "folder", roots);
    record.effective_tier = grant ? std::optional(grant->tier) : std::nullopt;
  }
  return records;
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context, std::int64_t now) {
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto rows = db::db_read(context.db, kOpGrantList, "all",
                          [now](db::Transaction& tx) { return read_file_access_settings_rows(tx, now); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return file_access_settings_from_rows(context, std::move(*rows), now);
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context) {
  return load_file_access_settings(context, unix_seconds_now());
}

}  // namespace morvane::file_access
