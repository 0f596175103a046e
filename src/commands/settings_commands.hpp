#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/command_table.hpp"
#include "services/file_access/file_access_settings_view.hpp"
#include "services/settings/settings_repository.hpp"

namespace morvane::app {
struct AppState;
}

namespace morvane::commands {

// What the settings commands work with, taken from the application state of
// each call: the settings storage and the loader of the full file access list.
struct SettingsCommandServices {
  settings::SettingsRepository repository;
  file_access::FileAccessEntriesLoader load_file_access_entries;
};

using SettingsServicesOf = std::function<std::expected<SettingsCommandServices, std::string>(const app::AppState&)>;

// Adds get_settings, save_model_settings, save_file_access, save_tool_policy
// and save_document_tools; each runs on the blocking pool.
void register_settings_commands(app::CommandTable& table, SettingsServicesOf services_of);

}  // namespace morvane::commands
