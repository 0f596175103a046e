/*
 * Declares how a run reads, writes and patches text files named by workspace path. Each call takes
 * the attachment service and the run's ids next to the path, and returns either its result or an
 * error text. The expected hash ties an edit to known content: it is optional for a write and
 * required for a patch.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/message_attachment_draft.hpp"
#include "file_access/local_files/patch_local_file.hpp"
#include "file_access/local_files/text_window.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace {

// In these texts the first {} takes the path; where there is a second one, it takes the reason.
inline constexpr const char* kWorkspaceFileNotFoundAt = "Workspace file '{}' was not found.";
inline constexpr const char* kCouldNotReadWorkspaceFile = "Could not read workspace file '{}': {}";
inline constexpr const char* kWorkspaceFileExists = "Workspace file '{}' already exists.";
inline constexpr const char* kCouldNotWriteWorkspaceFile = "Could not write workspace file '{}': {}";

// A result for the model plus, for a conversation's file, the attachment
// draft the run appends to what it produced.
struct WorkspaceWriteResult {
  nlohmann::json result;
  std::optional<records::MessageAttachmentDraft> draft;
};

std::expected<nlohmann::json, std::string> read_workspace_text_file(const MessageAttachmentService& service,
                                                                    const WorkspaceRunIds& run, std::string_view path,
                                                                    const file_access::TextWindowRequest& window);

// write_file (overwrite) and create_file (not overwrite).
std::expected<WorkspaceWriteResult, std::string> write_workspace_file(
    const MessageAttachmentService& service, const WorkspaceRunIds& run, std::string_view path,
    std::string_view content, const std::optional<std::string>& expected_sha256, bool create_parents, bool overwrite);

// The hash is not an optional here, unlike in write_workspace_file, so a caller has to bring one
// along with its replacements.
std::expected<nlohmann::json, std::string> patch_workspace_file(
    const MessageAttachmentService& service, const WorkspaceRunIds& run, std::string_view path,
    std::string_view expected_sha256, const std::vector<file_access::CodeReplacement>& replacements);

}  // namespace morvane::workspace
