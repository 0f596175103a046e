#pragma once

// A conversation's workspace folder as the front end sees it: the list of
// its files and a bounded preview of one of them.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "file_access/pinned_paths.hpp"
#include "records/command_inputs.hpp"
#include "records/workspace_file_record.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::chat {

inline constexpr std::uint64_t kImagePreviewMaxBytes = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kTextPreviewDefaultCharacters = 100000;
inline constexpr std::uint64_t kTextPreviewMaxCharacters = 200000;
inline constexpr std::uint32_t kPdfPreviewDefaultDimension = 1400;
inline constexpr const char* kImageTooLargeForPreview = "Image exceeds the 32 MB preview limit.";
inline constexpr const char* kNoBoundedPreview = "No bounded in-app preview is available for this file type.";

// "The selected conversation was not found." unless the conversation exists.
std::expected<void, std::string> ensure_workspace_conversation(const db::DbHandle& db,
                                                               std::string_view conversation_id);

// The MIME type of a lower-case extension for files without an attachment row.
std::string attachment_mime_type(std::string_view extension);
bool is_text_like_extension(std::string_view extension);
// "text", "pdf", "image", "spreadsheet", "document", "presentation" or "unsupported".
std::string workspace_preview_kind(std::string_view extension);

// The conversation must exist. A missing folder lists as empty; links are
// neither listed nor followed.
std::expected<std::vector<records::WorkspaceFileRecord>, std::string> list_workspace_file_metadata(
    const db::DbHandle& db, const workspace::MessageAttachmentService& service, std::string_view conversation_id);

// Reads one page of an authorized PDF with its page image: (path, pins,
// 0-based page, maximum image side) to the read's JSON. The PDF engine lives
// above this area; the command that previews hands it in.
using PdfPagePreviewer = std::function<std::expected<nlohmann::json, std::string>(
    const std::string& path, const file_access::PinnedPaths& pins, std::uint64_t page_index,
    std::uint32_t max_dimension)>;

// Reads a document, workbook or presentation for its preview: (path, pins,
// reader arguments) to (kind, payload). The readers live above this area.
using OfficePreviewer = std::function<std::expected<std::pair<std::string, nlohmann::json>, std::string>(
    const std::string& path, const file_access::PinnedPaths& pins, const nlohmann::json& arguments)>;

// {"kind": ...} with the kind's members. Text is decoded only up to the end
// of the asked window (plus one character, to tell whether more follows) and
// an image is measured before it is read, so a huge file costs no more than
// the preview it gives.
std::expected<nlohmann::json, std::string> preview_workspace_file(const db::DbHandle& db,
                                                                  const workspace::MessageAttachmentService& service,
                                                                  std::string_view conversation_id,
                                                                  std::string_view relative_path,
                                                                  const records::WorkspaceFilePreviewOptions& options,
                                                                  const PdfPagePreviewer& pdf = nullptr,
                                                                  const OfficePreviewer& office = nullptr);

// The conversation must exist; then the checked path of a regular file in
// its workspace.
std::expected<std::string, std::string> resolve_workspace_file_to_open(const db::DbHandle& db,
                                                                       const workspace::MessageAttachmentService& service,
                                                                       std::string_view conversation_id,
                                                                       std::string_view relative_path);

// The stored file of an attachment: a regular file under the files root,
// reached without following a link.
std::expected<std::string, std::string> resolve_attachment_file_to_open(const db::DbHandle& db,
                                                                        const workspace::MessageAttachmentService& service,
                                                                        std::string_view attachment_id);

}  // namespace morvane::chat
