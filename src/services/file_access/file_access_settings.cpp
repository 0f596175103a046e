/*
 * Assembles the file access list shown in settings: the built-in entry first, then stored grants,
 * then enterprise policies. It then builds the effective roots and goes over the records again to
 * set each one's availability and effective tier. Any failed step returns its error and no partial
 * list.
 */
#include "services/file_access/file_access_settings.hpp"

#include <chrono>
#include <iterator>

#include "db/db_facade.hpp"
#include "services/file_access/access_decision.hpp"
#include "services/file_access/effective_access_roots.hpp"
#include "services/file_access/enterprise_file_access_policy_storage.hpp"
#include "services/file_access/file_access_grant_storage.hpp"
#include "services/file_access/file_policy_lock.hpp"
#include "services/file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {

// The availability and effective tier set here are starting values; load_file_access_settings
// works out both again.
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

std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context, std::int64_t now) {
  // Grants and policies are each read twice below, once for the records and again inside
  // load_effective_access_roots. The guard lives until the return and so spans both reads.
  auto guard = file_policy_read_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto grants = list_file_access_grants(context.db);
  if (!grants) return std::unexpected(std::move(grants.error()));
  std::vector<FileAccessGrantRecord> records{builtin_files_grant_record(context)};
  records.insert(records.end(), std::make_move_iterator(grants->begin()), std::make_move_iterator(grants->end()));

  // Passing the same now here and to the roots keeps a policy from being expired in one and in
  // force in the other.
  auto policies = db::db_read(context.db, kOpPolicyList, "active",
                              [now](db::Transaction& tx) { return read_enterprise_policy_records(tx, now); });
  if (!policies) return std::unexpected(std::move(policies.error()));
  records.insert(records.end(), std::make_move_iterator(policies->begin()), std::make_move_iterator(policies->end()));

  // No temporary grants are passed, so they do not raise the effective tiers shown.
  auto roots = load_effective_access_roots(context, {}, now);
  if (!roots) return std::unexpected(std::move(roots.error()));

  for (FileAccessGrantRecord& record : records) {
    // An unusable path overrides every earlier state, "expired" included. A usable one only turns
    // "unchecked" into "available", so "expired" and "unsupported_cached" stay visible.
    if (!is_access_root_usable(record.display_path, record.kind)) {
      record.availability = "unavailable";
    } else if (record.availability == "unchecked") {
      record.availability = "available";
    }
    auto grant = effective_grant_for_path(record.display_path, record.kind == "folder", *roots);
    record.effective_tier = grant ? std::optional(grant->tier) : std::nullopt;
  }
  return records;
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context) {
  return load_file_access_settings(context, unix_seconds_now());
}

}  // namespace morvane::file_access
