#pragma once

// "morvane-file://{conversation}/{attachment}" references and the stored
// relative paths of attachments below the files root.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::workspace {

inline constexpr const char* kReferenceScheme = "morvane-file://";
inline constexpr const char* kReferenceNeedsScheme = "Attachment reference must start with morvane-file://";
inline constexpr const char* kReferenceIsWorkspacePath =
    "Workspace file references are resolved through stored attachment metadata.";
inline constexpr const char* kReferenceShape =
    "Attachment reference must be morvane-file://{conversation_id}/{attachment_id}";
inline constexpr const char* kInvalidAttachmentRelativePath = "Invalid attachment relative path.";

struct AttachmentReference {
  std::string conversation_id;
  std::string attachment_id;
};

std::expected<AttachmentReference, std::string> parse_attachment_reference(std::string_view reference);

// The files root joined with a stored relative path; refused when the path is
// empty, absolute, or holds "..", "\", ":" or a control character. Touches
// nothing on disk.
std::expected<std::filesystem::path, std::string> resolve_attachment_storage_path(
    const std::filesystem::path& files_root, std::string_view relative_path);

}  // namespace morvane::workspace
