#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_tier.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/document_tool_settings.hpp"
#include "settings/tool_policy_settings.hpp"
#include "utils/json/record.hpp"

namespace morvane::settings {

// One grant as the page sends it. The display form is always derived from
// the resolved path, never taken from `displayPath`.
struct FileAccessGrantUpsert {
  std::optional<std::string> id;
  std::string path;
  std::optional<std::string> display_path;
  std::optional<std::string> kind;
  bool recursive = true;
  file_access::FileAccessTier tier = file_access::FileAccessTier::Read;
};

inline auto json_record(json::Of<FileAccessGrantUpsert>) {
  using R = FileAccessGrantUpsert;
  return json::record<R>("FileAccessGrantUpsert", json::field(&R::id, "id"), json::field(&R::path, "path"),
                         json::field(&R::display_path, "displayPath"), json::field(&R::kind, "kind"),
                         json::field(&R::recursive, "recursive").or_default(true), json::field(&R::tier, "tier"))
      .strict();
}

// The complete settings as a section save proposes them.
struct SettingsSaveRequest {
  std::vector<model::ModelEndpointUpsert> model_endpoints;
  std::vector<FileAccessGrantUpsert> file_access_grants;
  ToolPolicySettingsRecord tool_policy;
  DocumentToolSettingsRecord document_tools;
  std::optional<std::string> active_model_endpoint_id;
};

}  // namespace morvane::settings
