/*
 * Builds the temporary grant for an approved path, whether or not the path exists yet.
 */
#include "file_access/approved_path_grant.hpp"

#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_paths.hpp"

namespace morvane::file_access {

std::expected<TemporaryFileAccessGrant, std::string> approved_path_grant(std::string_view path, std::string_view kind,
                                                                         FileAccessTier tier) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // "/" has no parent to fall back to, so it takes this branch in any case. The grant keeps the
  // caller's text, not the normalized one.
  if (path_exists_no_follow(*normalized) || *normalized == "/")
    return TemporaryFileAccessGrant{
        .path = std::string(path), .kind = std::string(kind), .tier = tier, .created_path = std::nullopt};
  auto ancestor = nearest_existing_ancestor(parent_path_of(*normalized));
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  // If only "/data" exists, "/data/new/x.txt" gives a folder grant on "/data" with that file as
  // created_path; the caller's kind is not used.
  return TemporaryFileAccessGrant{.path = std::move(*ancestor), .kind = "folder", .tier = tier, .created_path = *normalized};
}

}  // namespace morvane::file_access
