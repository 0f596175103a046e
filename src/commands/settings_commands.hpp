#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/command_table.hpp"
#include "file_access/file_access_context.hpp"
#include "settings/settings_repository.hpp"

namespace morvane::app {
struct AppState;
}

namespace morvane::commands {

// What the settings commands work with, taken from the application state of
// each call: the settings storage and the file access context.
struct SettingsCommandServices {
  settings::SettingsRepository repository;
  file_access::FileAccessContext file_access;
};

using SettingsServicesOf = std::function<std::expected<SettingsCommandServices, std::string>(const app::AppState&)>;

// The settings services of the application state.
std::expected<SettingsCommandServices, std::string> settings_services_of(const app::AppState& state);

// Adds get_settings, save_model_settings, save_file_access, save_tool_policy
// and save_document_tools; each runs on the blocking pool.
void register_settings_commands(app::CommandTable& table, SettingsServicesOf services_of = settings_services_of);

}  // namespace morvane::commands
