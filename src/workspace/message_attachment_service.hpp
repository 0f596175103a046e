#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_access/file_access_context.hpp"

namespace morvane::workspace {

inline constexpr const char* kWorkspaceMissing = "The conversation workspace does not exist.";
inline constexpr const char* kWorkspaceFileNotFound = "The workspace file was not found.";
inline constexpr const char* kWorkspaceEscape = "Workspace path escapes the selected conversation.";

// Owns the internal files folder shared by attachments and workspace files.
// Unchanged after construction; shared freely between threads.
struct MessageAttachmentService {
  std::filesystem::path files_root;
  file_access::FileAccessContext file_access;
};

// Creates "files" in the data folder (with missing parents) and keeps its
// canonical form when it has one.
std::expected<MessageAttachmentService, std::string> new_message_attachment_service(
    const std::filesystem::path& data_folder, file_access::FileAccessContext file_access);

std::expected<std::filesystem::path, std::string> thread_workspace_folder(const MessageAttachmentService& service,
                                                                          std::string_view conversation_id);

// An existing regular file inside the conversation's workspace. The walk
// follows no link and accepts no second hard link at any depth, so the
// returned path names the file checked as long as it is opened without
// following links (O_NOFOLLOW).
std::expected<std::filesystem::path, std::string> resolve_thread_workspace_file(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view relative_path);

}  // namespace morvane::workspace
