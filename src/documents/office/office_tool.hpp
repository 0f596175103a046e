#pragma once

// The Office tool family: the basic readers, spreadsheet creation, and Word
// and Excel on headless LibreOffice.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "records/run_session_state.hpp"
#include "settings/document_tool_settings.hpp"
#include "tools/builtin_dispatch.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::documents {

// What an Office call uses of its run, borrowed for the call.
struct OfficeToolRun {
  const file_access::FileAccessContext* file_access = nullptr;
  const std::vector<file_access::TemporaryFileAccessGrant>* grants = nullptr;
  const settings::DocumentToolSettingsRecord* document_settings = nullptr;  // none: the defaults
  // The arguments with a file reference ("fileRef", "referenceUrl" or
  // "path") resolved to a local path under "path".
  std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json&)> resolve_reference;
  // Refuses a mutation of a document whose bytes changed since the model
  // read them ("expectedSha256"); none: no check.
  std::function<std::expected<void, std::string>(const nlohmann::json&)> verify_source_checksum;
  // Where created files are stored; none: the run has no managed workspace.
  const workspace::MessageAttachmentService* workspace = nullptr;
  workspace::WorkspaceRunIds workspace_ids;
  // The run's "pendingWorkspaceAttachments".
  std::vector<records::MessageAttachmentDraft>* pending_attachments = nullptr;
  // Private folder for the writer's file; none: the run's file access
  // scratch folder, else the system's temporary folder.
  std::optional<std::filesystem::path> scratch_folder;
  // The run's token: a stop ends the Office process at once.
  const async::CancellationToken* cancel = nullptr;
};

tools::BuiltinHandlerResult handle_office_tool(const OfficeToolRun& run, std::string_view tool_id,
                                               std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace morvane::documents
