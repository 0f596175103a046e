/*
 * Turns a path into a normalized path plus the authorization to use it at one access tier. The
 * managed entry point resolves a logical path for the run, applies the edit guard where needed,
 * and hands the absolute path to the second function, which can also be called directly with a
 * path that is already resolved.
 */
#include "workspace/managed_file_access.hpp"

#include "file_access/pinned_paths.hpp"
#include "workspace/enterprise_skill_guard.hpp"

namespace morvane::workspace {

std::expected<ManagedFile, std::string> authorize_managed_file(const MessageAttachmentService& service,
                                                               const WorkspaceRunIds& run, std::string_view path,
                                                               file_access::FileAccessTier tier) {
  auto resolved = resolve_workspace_logical_path(service.files_root, run, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Every tier other than Read must pass the edit guard, and it runs before authorization, so a
  // path that may not be edited is refused with the guard's own error.
  if (tier != file_access::FileAccessTier::Read) {
    if (auto editable = ensure_managed_path_editable(service, *resolved); !editable) {
      return std::unexpected(editable.error());
    }
  }
  auto authorized = authorize_resolved_file(service, resolved->absolute_path, tier);
  if (!authorized) return std::unexpected(authorized.error());
  // `path` is the normalized form that was authorized; callers should use it for disk work and
  // keep `resolved` for the logical path and file name.
  return ManagedFile{std::move(*resolved), std::move(authorized->path), std::move(authorized->authorization)};
}

std::expected<AuthorizedFile, std::string> authorize_resolved_file(const MessageAttachmentService& service,
                                                                   const std::filesystem::path& file,
                                                                   file_access::FileAccessTier tier) {
  auto normalized = file_access::normalize_policy_path(file.string());
  if (!normalized) return std::unexpected(normalized.error());
  // The same normalized string is authorized here and returned below, so the grant and the path
  // handed back cannot differ.
  auto authorization = file_access::authorize_local_paths(service.file_access, {{*normalized, tier, false}}, {});
  if (!authorization) return std::unexpected(authorization.error());
  return AuthorizedFile{std::move(*normalized), std::move(*authorization)};
}

}  // namespace morvane::workspace
