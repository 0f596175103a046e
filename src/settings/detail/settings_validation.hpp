#pragma once

#include <expected>
#include <string>
#include <vector>

#include "settings/detail/model_endpoint_entry.hpp"
#include "settings/detail/settings_payload.hpp"
#include "settings/settings_save_request.hpp"

namespace morvane::settings {

inline constexpr const char* kBuiltInGrantReadOnly = "Built-in and company file access entries cannot be edited by users.";
inline constexpr const char* kGrantKindInvalid = "File access kind must be 'file' or 'folder'.";
inline constexpr const char* kGrantPathRequired = "File access path is required.";
inline constexpr const char* kGrantPathUnresolved = "File access path '{}' could not be resolved: {}";
inline constexpr const char* kGrantFolderMissing = "File access folder '{}' must be an existing folder.";
inline constexpr const char* kGrantFileMissing = "File access file '{}' must be an existing file.";
inline constexpr const char* kGrantDuplicated = "File access folder '{}' is duplicated in the save payload";

struct ValidatedSettings {
  SettingsPayload payload;
  std::vector<EndpointKeyChange> key_changes;  // one per endpoint, payload order
};

// Checks and normalises the whole settings in one pass; the first fault's
// text. Grant paths are resolved against the file system.
std::expected<ValidatedSettings, std::string> validate_settings_payload(SettingsSaveRequest request);

// The checks that need the normalised payload: protocol, auth kind, base URL
// and model of every endpoint, and the active endpoint.
std::expected<void, std::string> validate_model_endpoint_auth(const SettingsPayload& payload);

}  // namespace morvane::settings
