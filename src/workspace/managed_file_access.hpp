#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "file_access/local_path_authorization.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

// One managed path, resolved and authorized. The authorization (policy read
// lock and pins) lives as long as this object: keep it until the last I/O.
struct ManagedFile {
  ResolvedWorkspacePath resolved;
  std::string path;  // the absolute path in its normalized form
  file_access::LocalPathAuthorization authorization;
};

std::expected<ManagedFile, std::string> authorize_managed_file(const MessageAttachmentService& service,
                                                               const WorkspaceRunIds& run, std::string_view path,
                                                               file_access::FileAccessTier tier);

// A file already resolved inside the files root, authorized at `tier`.
struct AuthorizedFile {
  std::string path;  // normalized
  file_access::LocalPathAuthorization authorization;
};

std::expected<AuthorizedFile, std::string> authorize_resolved_file(const MessageAttachmentService& service,
                                                                   const std::filesystem::path& file,
                                                                   file_access::FileAccessTier tier);

}  // namespace morvane::workspace
