#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "settings/settings_repository.hpp"
#include "settings/settings_save_request.hpp"
#include "settings/settings_section.hpp"
#include "settings/settings_section_io.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::settings {

inline constexpr const char* kEndpointConfigInvalid = "Model endpoint '{}': {}";

struct SavedSettings {
  SettingsSnapshot snapshot;  // reloaded after the save
  std::uint64_t revision = 0;
};

// Validates the whole settings, stores one section with the revision check,
// brings the endpoints' API keys in line and reloads. Blocking.
std::expected<SavedSettings, std::string> save_settings(const SettingsRepository& repository,
                                                        SettingsSection section, std::uint64_t expected_revision,
                                                        SettingsSaveRequest request);

// The four section saves: the stored settings with one section replaced.
std::expected<ModelSettingsSectionResult, std::string> save_model_settings_section(
    const SettingsRepository& repository, ModelSettingsSectionUpsert input);
std::expected<FileAccessSectionResult, std::string> save_file_access_section(const SettingsRepository& repository,
                                                                             FileAccessSectionUpsert input);
std::expected<ToolPolicySectionResult, std::string> save_tool_policy_section(const SettingsRepository& repository,
                                                                             ToolPolicySectionUpsert input);
std::expected<DocumentToolsSectionResult, std::string> save_document_tools_section(
    const SettingsRepository& repository, DocumentToolsSectionUpsert input);

}  // namespace morvane::settings
