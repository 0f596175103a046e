/*
 * Builds one list of access roots from five sources in a fixed order: built-in folders, stored
 * grants, enterprise policies, node entries and temporary grants. Stored, enterprise and node
 * roots that cannot be reached stay in the list with usable set to false. A failed database read,
 * or a temporary grant whose path does not resolve, ends the whole build with an error instead of
 * a shorter list.
 */
#include "services/file_access/effective_access_roots.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "services/file_access/enterprise_file_access_policy_storage.hpp"
#include "services/file_access/file_access_grant_storage.hpp"
#include "services/file_access/pinned_paths.hpp"
#include "services/file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a failed look at the disk into false instead of an exception.
bool is_existing_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

bool is_existing_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// The existence test runs on the normalized path, and that text, not the input, goes back to the
// caller. The message pattern arrives as a parameter, so fmt cannot check it at compile time and
// needs fmt::runtime.
std::expected<std::string, std::string> resolve_existing(std::string_view path, bool (*exists)(const std::string&),
                                                         const char* unavailable) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return normalized;
  if (!exists(*normalized)) return std::unexpected(fmt::format(fmt::runtime(unavailable), *normalized));
  return normalized;
}

// Built-in roots are marked usable without a look at the disk, unlike the stored ones.
EffectiveAccessRoot built_in_root(const fs::path& folder) {
  const std::string path = strip_verbatim_prefix(folder);
  return EffectiveAccessRoot{
      .key = normalize_path_key(path),
      .path = path,
      .kind = "folder",
      .source = "built_in",
      .recursive = true,
      .usable = true,
      .tier = FileAccessTier::Delete,
  };
}

}  // namespace

bool is_access_root_usable(std::string_view path, std::string_view kind) {
  // Checked before any look at the disk: a stored path cut at a NUL would
  // name another file.
  auto text = normalize_policy_path(path);
  if (!text) return false;
  // A kind other than "file" or "folder" passes both type tests and rests on the pin alone.
  if (kind == "file" && !is_existing_file(*text)) return false;
  if (kind == "folder" && !is_existing_folder(*text)) return false;
  // The pins close as the result goes out of scope.
  return pin_existing_path({PinRequest{*text, FileAccessTier::Read}}).has_value();
}

std::expected<std::string, std::string> resolve_existing_file(std::string_view path) {
  return resolve_existing(path, &is_existing_file, kFileUnavailable);
}

std::expected<std::string, std::string> resolve_existing_folder(std::string_view path) {
  return resolve_existing(path, &is_existing_folder, kFolderUnavailable);
}

std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants, std::int64_t now) {
  std::vector<EffectiveAccessRoot> roots{built_in_root(context.files_root), built_in_root(context.scratch_root)};

  auto grants = list_file_access_grants(context.db);
  if (!grants) return std::unexpected(std::move(grants.error()));
  for (const FileAccessGrantRecord& grant : *grants) {
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(grant.path),
        .path = grant.display_path,
        .kind = grant.kind,
        .source = "permanent",
        .recursive = grant.recursive,
        .usable = is_access_root_usable(grant.display_path, grant.kind),
        .tier = grant.tier,
    });
  }

  auto policies = load_enterprise_policy_roots(context.db);
  if (!policies) return std::unexpected(std::move(policies.error()));
  for (const EnterprisePolicyRootRow& policy : *policies) {
    // The bound is exclusive: with trusted_until 1000 the policy counts at 999 but no longer at
    // 1000. A policy without a connection row has no status, so it is not trusted either. An
    // untrusted policy is still listed, but the && below skips its disk check.
    const bool trusted = policy.trusted_until > now && policy.connection_status == "active";
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(policy.path),
        .path = policy.path,
        .kind = policy.kind,
        .source = "enterprise",
        .recursive = policy.recursive,
        .usable = trusted && is_access_root_usable(policy.path, policy.kind),
        .tier = policy.tier,
    });
  }

  // Node entries carry an access mode instead of a tier: Full becomes Delete, and any other mode
  // becomes Read. Only folders are recursive.
  for (const ProcessFileAccessEntry& entry : context.node_entries) {
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(entry.path),
        .path = entry.path,
        .kind = entry.kind,
        .source = "node",
        .recursive = entry.kind == "folder",
        .usable = is_access_root_usable(entry.path, entry.kind),
        .tier = entry.access == ProcessFileAccessMode::Full ? FileAccessTier::Delete : FileAccessTier::Read,
    });
  }

  for (const TemporaryFileAccessGrant& grant : temporary_grants) {
    // A grant without a tier, or of an unknown kind, is passed over silently; only a path that
    // fails to resolve stops the load.
    if (!grant.tier) continue;
    if (grant.kind != "file" && grant.kind != "folder") continue;
    // Resolving has just shown that the path exists with the right kind, so the root is marked
    // usable without a call to is_access_root_usable.
    auto resolved = grant.kind == "file" ? resolve_existing_file(grant.path) : resolve_existing_folder(grant.path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    roots.push_back(EffectiveAccessRoot{
        .key = normalize_path_key(*resolved),
        .path = strip_verbatim_prefix(*resolved),
        .kind = grant.kind,
        .source = "temporary",
        .recursive = grant.kind == "folder",
        .usable = true,
        .tier = *grant.tier,
    });
  }
  return roots;
}

std::expected<std::vector<EffectiveAccessRoot>, std::string> load_effective_access_roots(
    const FileAccessContext& context, const std::vector<TemporaryFileAccessGrant>& temporary_grants) {
  return load_effective_access_roots(context, temporary_grants, unix_seconds_now());
}

}  // namespace morvane::file_access
