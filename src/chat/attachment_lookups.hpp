#pragma once

// Small reads over `message_attachments` and `conversations` for opening
// attachments, describing workspace files and the PDF tools, and the safe
// resolution of a stored attachment path to its file.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/attachment_reference.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpOpenAttachmentLookup = "chat.open_message_attachment.lookup";
inline constexpr const char* kOpWorkspaceMetadata = "chat.list_workspace_files.metadata";
inline constexpr const char* kOpResolvePdf = "attachment.resolve_pdf";
inline constexpr const char* kOpEnsureConversation = "chat.workspace.ensure_conversation";
inline constexpr const char* kSelectedConversationNotFound = "The selected conversation was not found.";
inline constexpr const char* kInvalidAttachmentPath = workspace::kInvalidAttachmentRelativePath;
inline constexpr const char* kAttachmentNotFound = "Attachment '{}' was not found";
inline constexpr const char* kAttachmentNotRegularFile = "Attachment '{}' is not a regular file inside the files folder.";

struct AttachmentFileRow {
  std::string display_name;
  std::string media_kind;
  std::string mime_type;
  std::string relative_path;
  std::string reference_url;
};

struct AttachmentMetadataRow {
  std::string source_kind;
  std::optional<std::string> source_id;
  std::string display_name;
  std::string mime_type;
  std::string media_kind;
  std::string relative_path;  // as stored, prefix included
};

// Keyed by the path below "workspace/{conversation id}/"; the newest attachment wins.
using WorkspaceMetadataMap = std::map<std::string, AttachmentMetadataRow>;

// The stored relative path of any attachment (kAttachmentNotFound for none).
std::expected<std::string, std::string> lookup_attachment_relative_path(db::Transaction& tx,
                                                                        std::string_view attachment_id);

std::expected<WorkspaceMetadataMap, std::string> list_workspace_attachment_metadata(db::Transaction& tx,
                                                                                    std::string_view conversation_id);

// The attachment when it belongs to the conversation; nothing otherwise.
std::expected<std::optional<AttachmentFileRow>, std::string> resolve_pdf_attachment_row(
    db::Transaction& tx, std::string_view attachment_id, std::string_view conversation_id);

// Any conversation with the id, archived ones too.
std::expected<void, std::string> ensure_conversation_exists(db::Transaction& tx, std::string_view conversation_id);

// The file a stored relative path names below the files root: refused when
// the text is not a plain relative path, when a link or a second hard link
// is met at any depth, or when it is not a regular file under the root.
std::expected<std::filesystem::path, std::string> resolve_attachment_file(const std::filesystem::path& files_root,
                                                                          std::string_view relative_path);

}  // namespace morvane::chat
