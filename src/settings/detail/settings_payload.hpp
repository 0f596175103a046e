#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_tier.hpp"
#include "settings/document_tool_settings.hpp"
#include "settings/detail/model_endpoint_entry.hpp"
#include "settings/tool_policy_settings.hpp"

namespace morvane::settings {

// One validated grant, what the storage writes.
struct FileAccessGrantEntry {
  std::string path;  // comparison key of the resolved path
  std::string display_path;
  std::string kind;  // "file" or "folder"
  std::optional<std::string> id;
  bool recursive = true;
  file_access::FileAccessTier tier = file_access::FileAccessTier::Read;

  friend bool operator==(const FileAccessGrantEntry&, const FileAccessGrantEntry&) = default;
};

// The whole validated settings that a section save writes.
struct SettingsPayload {
  std::vector<ModelEndpointEntry> model_endpoints;
  std::vector<FileAccessGrantEntry> file_access_grants;
  ToolPolicySettingsRecord tool_policy;
  DocumentToolSettingsRecord document_tools;
  std::optional<std::string> active_model_endpoint_id;
};

// What a section save stored.
struct SettingsSectionSaveResult {
  std::vector<std::string> endpoint_ids;          // payload order; models saves only
  std::vector<std::string> removed_endpoint_ids;  // models saves only
  std::uint64_t revision = 0;
};

}  // namespace morvane::settings
