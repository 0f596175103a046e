/*
 * Declares the operations that change a workspace tree and the error texts they share. Each
 * resolves a logical path for the given run and answers a JSON object with "ok" and "operation",
 * or an error text.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

// The texts holding "{}" are filled through fmt::runtime with one argument, so a second
// placeholder would compile and throw when the message is built.
inline constexpr const char* kWorkspaceFolderExists = "Workspace folder '{}' already exists.";
inline constexpr const char* kWorkspacePathNotFound = "Workspace path '{}' was not found.";
// A move fills in the logical path, a rename just the new name.
inline constexpr const char* kWorkspaceDestinationExists = "Destination '{}' already exists.";
inline constexpr const char* kWorkspaceNewNameInvalid = "New name must be a single workspace file or folder name.";
inline constexpr const char* kWorkspacePathNoParent = "Workspace path has no parent.";

// The disk work is the local file operations'; these add the checks of
// logical paths and answer with logical paths.
std::expected<nlohmann::json, std::string> create_workspace_folder(const MessageAttachmentService& service,
                                                                   const WorkspaceRunIds& run, std::string_view path,
                                                                   bool create_parents);

// Deleting a folder reports "childCount" and "recursive", deleting a file its "size".
std::expected<nlohmann::json, std::string> delete_workspace_path(const MessageAttachmentService& service,
                                                                 const WorkspaceRunIds& run, std::string_view path,
                                                                 bool recursive);

// `destination` is the full new logical path and must be free.
std::expected<nlohmann::json, std::string> move_workspace_path(const MessageAttachmentService& service,
                                                               const WorkspaceRunIds& run, std::string_view path,
                                                               std::string_view destination);

// `new_name` is trimmed and replaces the last piece only; the parent folder stays.
std::expected<nlohmann::json, std::string> rename_workspace_path(const MessageAttachmentService& service,
                                                                 const WorkspaceRunIds& run, std::string_view path,
                                                                 std::string_view new_name);

}  // namespace morvane::workspace
