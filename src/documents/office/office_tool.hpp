#pragma once

// The Office tool family: the basic readers work today; spreadsheet
// creation and Office automation answer as not implemented until they come.

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "settings/document_tool_settings.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::documents {

// What an Office call uses of its run, borrowed for the call.
struct OfficeToolRun {
  const file_access::FileAccessContext* file_access = nullptr;
  const std::vector<file_access::TemporaryFileAccessGrant>* grants = nullptr;
  const settings::DocumentToolSettingsRecord* document_settings = nullptr;  // none: the defaults
  // The arguments with a file reference ("fileRef", "referenceUrl" or
  // "path") resolved to a local path under "path".
  std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json&)> resolve_reference;
};

tools::BuiltinHandlerResult handle_office_tool(const OfficeToolRun& run, std::string_view tool_id,
                                               std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace morvane::documents
