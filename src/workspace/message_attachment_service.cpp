/*
 * Creates the root folder for stored files once, then turns a conversation id and a relative path
 * into a checked path below it. A conversation's folder is always root/workspace/id, and the file
 * lookup starts from that folder. It tests folder, existence, pins and file type in that order, so
 * that each failure gets the message that fits it.
 */
#include "workspace/message_attachment_service.hpp"

#include <fmt/format.h>

#include "file_access/pinned_paths.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::workspace {

namespace fs = std::filesystem;
using Error = std::unexpected<std::string>;

std::expected<MessageAttachmentService, std::string> new_message_attachment_service(
    const fs::path& data_folder, file_access::FileAccessContext file_access) {
  const fs::path joined = data_folder / "files";
  std::error_code ec;
  fs::create_directories(joined, ec);
  if (ec) return Error(fmt::format(fmt::runtime(file_access::kFilesFolderFailed), joined.string(), ec.message()));
  // Links in the data folder's own path are resolved here, because pinning later refuses a link
  // anywhere on the way to a file.
  fs::path root = fs::canonical(joined, ec);
  if (ec) root = joined;
  return MessageAttachmentService{.files_root = std::move(root), .file_access = std::move(file_access)};
}

std::expected<fs::path, std::string> thread_workspace_folder(const MessageAttachmentService& service,
                                                             std::string_view conversation_id) {
  // Checked before joining: with fs::path, an absolute right-hand side of / would replace the
  // root.
  if (auto ok = validate_path_segment(conversation_id); !ok) return Error(ok.error());
  return service.files_root / "workspace" / fs::path(std::string(conversation_id));
}

std::expected<fs::path, std::string> resolve_thread_workspace_file(const MessageAttachmentService& service,
                                                                   std::string_view conversation_id,
                                                                   std::string_view relative_path) {
  auto folder = thread_workspace_folder(service, conversation_id);
  if (!folder) return Error(folder.error());
  auto relative = normalize_workspace_relative_path(relative_path);
  if (!relative) return Error(relative.error());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link standing in the folder's place counts as
  // missing, as does a failed lookup.
  if (!fs::is_directory(fs::symlink_status(*folder, ec))) return Error(kWorkspaceMissing);
  const fs::path file = *folder / *relative;
  // Asked before pinning, whose failures are all reported as an escape; an absent file would
  // otherwise get that message.
  if (!file_access::path_exists_no_follow(file.string())) return Error(kWorkspaceFileNotFound);
  // Pinning refuses a link or a hard-link alias anywhere on the way, so the
  // path cannot lead outside the folder it is written under.
  auto pins = file_access::pin_existing_path({{file.string(), file_access::FileAccessTier::Read}});
  if (!pins) return Error(kWorkspaceEscape);
  if (!file_access::is_pinned_regular_file(*pins, file.string())) return Error(kWorkspaceEscape);
  return file;
}

}  // namespace morvane::workspace
