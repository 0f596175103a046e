#pragma once

// One conversation message as the model reads it: its text with tool
// payloads free of inline base64, its PDFs listed, its text files inlined,
// its images as data URLs, and every attachment named by the immutable
// snapshot the journal keeps of its bytes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/admission.hpp"
#include "records/message_record.hpp"
#include "model/records/model_content.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view attachment_service_unavailable = "context.recoverable: attachment service unavailable";
inline constexpr std::string_view missing_attachment_snapshot = "context.recoverable: missing attachment snapshot: {}";
inline constexpr std::string_view attachment_checksum_mismatch = "context.recoverable: attachment checksum mismatch";
// A file that is not text in any encoding read here is named without its contents.
inline constexpr std::string_view attachment_without_text =
    "\n\nAttached file (not text; contents not included): {} ({}, {} bytes): {}\n";
inline constexpr std::string_view inline_media_redaction = "[base64 omitted; sent as typed tool content]";

struct RenderedMessage {
  std::optional<model::Content> content;  // none: a blank message without attachments
  std::vector<journal::AdmissionEvent> snapshots;
};

std::expected<RenderedMessage, std::string> render_message_attachments(
    const std::optional<workspace::MessageAttachmentService>& store, const records::MessageRecord& message);

// Replaces the data of image and audio blocks; true when it replaced any.
bool redact_inline_media(nlohmann::json& value);

// Appends a data URL for every image block with an image type and data.
void media_block_to_data_url(const nlohmann::json& value, std::vector<std::string>& urls);

// The stored bytes of an attachment below the store's folder.
std::expected<std::string, std::string> read_attachment_snapshot(const workspace::MessageAttachmentService& store,
                                                                 std::string_view relative_path);

// Plain text from UTF-8, UTF-16 with or without its byte-order mark, or
// windows-1252; none for content that is not text.
std::optional<std::string> decode_attachment_text(std::string_view bytes);

}  // namespace morvane::orchestrator::turn
