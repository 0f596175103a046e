#pragma once

// Files the user attaches to a message: checked against their declared type,
// copied into "workspace/{conversation}/{attachment id}-{name}" below the
// files root and described as attachment drafts.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/message_attachment_draft.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::workspace {

inline constexpr std::uint64_t kAttachmentMaxBytes = 100ull * 1024 * 1024;
inline constexpr const char* kAttachmentMimeMissing = "Attachment metadata is missing mimeType.";
inline constexpr const char* kAttachmentPayloadEmpty = "Attachment payload is empty.";
inline constexpr const char* kAttachmentTooLarge = "Attachment exceeds the {} MB stored-file limit.";
inline constexpr const char* kAttachmentMimeMismatch = "mimeType '{}' does not match detected payload type '{}'";
inline constexpr const char* kAttachmentNoSignature = "mimeType does not match a supported file signature";
inline constexpr const char* kAttachmentNotRegular = "Attachment source '{}' is not a regular file.";
inline constexpr const char* kAttachmentSystemFile =
    "Attachment source '{}' is a system file under /proc, /sys or /dev and cannot be attached.";
inline constexpr const char* kAttachmentSourceControl = "Attachment source path holds a control character.";
inline constexpr const char* kAttachmentExceedsContext =
    "Attachment '{}' is larger than the model's context can hold.";
inline constexpr const char* kCouldNotRemoveAbandoned = "Could not remove abandoned attachment '{}': {}";
inline constexpr const char* kSourceUserUpload = "user_upload";

struct AttachmentUpload {
  std::optional<std::uint64_t> source_index;
  std::string source_kind;
  std::string mime_type;
  std::string payload;
  std::optional<std::string> source_id;
  std::optional<std::string> display_name;
  nlohmann::json source_metadata;
};

std::expected<records::MessageAttachmentDraft, std::string> store_message_attachment(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view message_id,
    const AttachmentUpload& upload);

// Reads a local file the user picked and stores it. The source must be a
// regular file within the size limit before a byte of it is read, so a pipe
// or a device cannot hang or exhaust the process. Text longer than
// `max_text_bytes` is refused before it is stored: the model reads text
// attachments whole, so one that cannot fit its context would only fail later.
std::expected<records::MessageAttachmentDraft, std::string> ingest_user_upload(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view message_id,
    std::string_view source_path, std::uint64_t source_index,
    std::uint64_t max_text_bytes = std::numeric_limits<std::uint64_t>::max());

// Deletes the stored copies of drafts whose message was never saved; files
// already gone are fine. Every draft is tried; the problems joined by "; ".
std::expected<void, std::string> remove_abandoned_attachments(const MessageAttachmentService& service,
                                                              const std::vector<records::MessageAttachmentDraft>& drafts);

}  // namespace morvane::workspace
