#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace morvane::settings {

// The four independently revisioned parts of the settings.
enum class SettingsSection { models, file_access, tool_policy, document_tools };

inline constexpr std::array<SettingsSection, 4> all_settings_sections{
    SettingsSection::models, SettingsSection::file_access, SettingsSection::tool_policy,
    SettingsSection::document_tools};

// The section's stored name; also the correlation id of its save.
constexpr std::string_view section_name(SettingsSection section) {
  switch (section) {
    case SettingsSection::models: return "models";
    case SettingsSection::file_access: return "file_access";
    case SettingsSection::tool_policy: return "tool_policy";
    case SettingsSection::document_tools: return "document_tools";
  }
  return "models";
}

constexpr std::optional<SettingsSection> section_from_name(std::string_view name) {
  for (SettingsSection section : all_settings_sections)
    if (section_name(section) == name) return section;
  return std::nullopt;
}

}  // namespace morvane::settings
