#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/file_access_tier.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kRestrictedDescendant = "Enterprise policy forbids changing a restricted descendant.";
inline constexpr const char* kManagedPathUnavailable = "Managed path became unavailable before I/O.";
inline constexpr const char* kFileNotWhitelisted = "File '{}' is not inside a whitelisted local workspace path.";
inline constexpr const char* kFolderNotWhitelisted = "Folder '{}' is not inside a whitelisted local workspace path.";
inline constexpr const char* kDestinationExists = "Destination '{}' already exists.";
inline constexpr const char* kPathHasNoParent = "Path '{}' has no parent folder.";
inline constexpr const char* kDestinationNotWhitelisted = "Path '{}' is not inside a whitelisted local workspace folder.";
inline constexpr const char* kExistingParentUnresolved = "Existing parent '{}' could not be resolved: {}";
inline constexpr const char* kNoExistingParent = "No existing parent folder could be found for '{}'.";

// One path a local operation is about to touch.
struct LocalPathRequest {
  std::string path;
  FileAccessTier tier = FileAccessTier::Read;
  bool is_folder = false;
};

// Proof that a batch of paths may be touched: it keeps the file policy read
// lock and the pins of every authorized path (and of every read-only node
// entry) until it is dropped, right after the caller's I/O. The lock goes
// first, then the pins (members are destroyed in reverse order).
struct LocalPathAuthorization {
  PinnedPaths pins;
  FilePolicyReadGuard guard;
};

// Checks every request against the effective roots, the node restrictions
// and the enterprise policies, pins every path with its ancestors and checks
// the enterprise-managed roots once more just before returning. Tests pass
// `after_pinning` to change the disk between the pins and that re-check.
std::expected<LocalPathAuthorization, std::string> authorize_local_paths(
    const FileAccessContext& context, const std::vector<LocalPathRequest>& requests,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants,
    const std::function<void()>& after_pinning = nullptr);

// One existing file for reading: its normalized path and the authorization.
std::expected<std::pair<std::string, LocalPathAuthorization>, std::string> authorize_local_file_read(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// Whether any root grants anything on the path. Takes no lock.
std::expected<bool, std::string> has_effective_grant(const FileAccessContext& context, std::string_view path,
                                                     const std::vector<TemporaryFileAccessGrant>& temporary_grants,
                                                     bool is_file);

// An existing file or folder inside some approved place, at any tier.
std::expected<std::string, std::string> require_file_in_whitelisted_path(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);
std::expected<std::string, std::string> require_folder_in_whitelisted_path(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// A path about to be created: normalized, free and writable.
std::expected<std::string, std::string> resolve_new_destination(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);
std::expected<void, std::string> check_new_destination(const FileAccessContext& context, const std::string& path,
                                                       const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// The canonical path of the path itself or of its nearest existing ancestor.
std::expected<std::string, std::string> nearest_existing_ancestor(const std::string& path);

}  // namespace morvane::file_access
