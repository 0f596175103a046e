#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include "records/message_attachment_draft.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

// "text", "pdf", "image", "audio", "video" or "file".
std::string attachment_media_kind(std::string_view mime_type);

// The reference of an attachment: "morvane-file://{conversation}/{attachment}".
std::string attachment_reference_url(std::string_view conversation_id, std::string_view attachment_id);

struct WorkspaceFileLocation {
  std::string conversation_id;
  std::string storage_path;  // "workspace/{conversation}/..."
  std::string logical_path;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::filesystem::path absolute_path;
};

// A draft describing a file already in a conversation's workspace; touches
// neither the disk nor the database.
std::expected<records::MessageAttachmentDraft, std::string> attachment_location_for_path(
    const WorkspaceFileLocation& location);

// The draft of a file just written to a managed path: one for a
// conversation's workspace, none for skills and processes.
std::expected<std::optional<records::MessageAttachmentDraft>, std::string> managed_file_draft(
    const ResolvedWorkspacePath& resolved, std::string_view mime_type, std::uint64_t size_bytes,
    std::string_view sha256);

}  // namespace morvane::workspace
