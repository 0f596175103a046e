#pragma once

// Markdown files of a conversation's workspace, edited in place: a read
// hands out the content with its version (the SHA-256 of its bytes), and a
// save rewrites the file only while it still has the version the edit began
// from.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::workspace {

inline constexpr std::size_t kMarkdownMaxBytes = 1024 * 1024;
inline constexpr const char* kRelativeWorkspacePathRequired = "A relative workspace path is required.";
inline constexpr const char* kMarkdownContentTooLarge = "Markdown editing is limited to 1 MB.";
inline constexpr const char* kMarkdownFileTooLarge = "Preview only: Markdown editing is limited to 1 MB.";
inline constexpr const char* kMarkdownNotUtf8 = "Preview only: this file is not valid UTF-8.";
inline constexpr const char* kMarkdownChanged =
    "The file changed since editing began. Copy your draft, then cancel and reopen Edit to load the latest file.";
inline constexpr const char* kMarkdownRestored = "Save failed; original content restored: {}";
inline constexpr const char* kMarkdownNotRestored =
    "Save failed: {}. Original content could not be restored: {}. Keep your draft and inspect the file.";

struct WorkspaceMarkdownDocument {
  std::string content;
  std::string version;
};

inline auto json_record(json::Of<WorkspaceMarkdownDocument>) {
  using R = WorkspaceMarkdownDocument;
  return json::record<R>("WorkspaceMarkdownDocument", json::field(&R::content, "content"),
                         json::field(&R::version, "version"));
}

// Reads at most one byte past the limit from an open file at its start.
std::expected<WorkspaceMarkdownDocument, std::string> read_markdown_document_contents(int fd);

std::expected<WorkspaceMarkdownDocument, std::string> read_workspace_markdown_file(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view relative_path);

std::expected<WorkspaceMarkdownDocument, std::string> save_workspace_markdown_file(
    const MessageAttachmentService& service, std::string_view conversation_id, std::string_view relative_path,
    std::string_view content, std::string_view expected_version);

}  // namespace morvane::workspace
