/*
 * Builds the record that describes a workspace file as a message attachment, purely from values
 * the caller already has. A managed file goes through managed_file_draft, which passes on only
 * files of a conversation's workspace; attachment_location_for_path then fills in the draft,
 * deriving the media kind from the MIME type and the reference from the new id. The clock is the
 * one step whose failure is returned as an error.
 */
#include "workspace/workspace_attachment_draft.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "file_access/policy_path.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::workspace {

// The comparison is exact and case-sensitive. A parameter does not disturb the prefix tests, but
// "application/json; charset=utf-8" equals none of the listed types and gives "file".
std::string attachment_media_kind(std::string_view mime) {
  if (mime.starts_with("text/") || mime == "application/json" || mime == "application/yaml" ||
      mime == "application/toml" || mime == "application/xml") {
    return "text";
  }
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("audio/")) return "audio";
  if (mime.starts_with("video/")) return "video";
  if (mime == "application/pdf") return "pdf";
  return "file";
}

std::string attachment_reference_url(std::string_view conversation_id, std::string_view attachment_id) {
  return fmt::format("morvane-file://{}/{}", conversation_id, attachment_id);
}

std::expected<records::MessageAttachmentDraft, std::string> attachment_location_for_path(
    const WorkspaceFileLocation& location) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(now.error());
  const nlohmann::json metadata{
      {"displayPath", file_access::strip_verbatim_prefix(location.absolute_path.string())},
      {"logicalPath", location.logical_path},
      {"root", "thread"},
  };
  records::MessageAttachmentDraft draft;
  // Set before the reference URL below, which contains it.
  draft.id = new_prefixed_id("att");
  draft.source_kind = "workspace_thread";
  draft.source_id = location.logical_path;
  draft.display_name = location.file_name;
  draft.media_kind = attachment_media_kind(location.mime_type);
  draft.mime_type = location.mime_type;
  // The draft holds a signed size; values up to 2^63 - 1 carry over unchanged.
  draft.size_bytes = static_cast<std::int64_t>(location.size_bytes);
  draft.sha256 = location.sha256;
  // The draft's relative path is the storage path, which starts with "workspace/"; the logical
  // path goes into source_id and the metadata.
  draft.relative_path = location.storage_path;
  draft.reference_url = attachment_reference_url(location.conversation_id, draft.id);
  draft.model_supported = false;
  draft.metadata_json = metadata.dump();
  draft.created_at = std::move(*now);
  return draft;
}

std::expected<std::optional<records::MessageAttachmentDraft>, std::string> managed_file_draft(
    const ResolvedWorkspacePath& resolved, std::string_view mime_type, std::uint64_t size_bytes,
    std::string_view sha256) {
  // Success without a draft, not an error: write_workspace_file then reports a null referenceUrl.
  if (resolved.root_kind != kRootThread) return std::nullopt;
  // For the thread root the owner id is the conversation id.
  return attachment_location_for_path({.conversation_id = resolved.owner_id,
                                       .storage_path = resolved.storage_path,
                                       .logical_path = resolved.logical_path,
                                       .file_name = resolved.file_name,
                                       .mime_type = std::string(mime_type),
                                       .size_bytes = size_bytes,
                                       .sha256 = std::string(sha256),
                                       .absolute_path = resolved.absolute_path});
}

}  // namespace morvane::workspace
