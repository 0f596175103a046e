#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::documents {

inline constexpr const char* kArchivesNeedSettings = "Archives requires persisted settings.";
inline constexpr const char* kArchivesNeedFileAccess = "Archives requires Files & Folders access.";
inline constexpr const char* kArchiveOperationCompleted = "Archive operation completed.";

// create, list and extract, in that order.
std::vector<tools::ToolDescriptor> archive_tool_definitions();

// What an archive call uses of its run, borrowed for the call.
struct ArchiveToolRun {
  const db::DbHandle* database = nullptr;  // none: the run keeps no settings
  const file_access::FileAccessContext* file_access = nullptr;
  const std::vector<file_access::TemporaryFileAccessGrant>* grants = nullptr;
  std::optional<std::string> call_id;  // of the tool call being run
};

// Reads the archives switch from the stored settings and runs the call; the
// output goes into the tool-result record unchanged.
tools::BuiltinHandlerResult handle_archive_tool(const ArchiveToolRun& run, std::string_view tool_id,
                                                std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace morvane::documents
