/*
 * Registers the commands that read the settings and save them section by section. A handler passes
 * its AppState to with_services, which asks the injected services_of for the repository and file
 * access context and then runs the handler's body on them. The provider is asked anew on each
 * call, so nothing is cached between commands, and its error becomes the command's error.
 */
#include "commands/settings_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "settings/file_access_settings_view.hpp"
#include "settings/settings_save.hpp"

namespace morvane::commands {
namespace {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

// Runs `body` with the call's settings services.
template <class Result, class Body>
std::expected<Result, std::string> with_services(const SettingsServicesOf& services_of, const AppState& state,
                                                 Body&& body) {
  // The services live in this frame until the body returns, so a body must not keep the reference
  // it gets.
  auto services = services_of(state);
  if (!services) return std::unexpected(std::move(services.error()));
  return body(*services);
}

}  // namespace

// Copies both members out of the state. It has no failing path of its own; the expected is the
// form that SettingsServicesOf asks for.
std::expected<SettingsCommandServices, std::string> settings_services_of(const AppState& state) {
  return SettingsCommandServices{state.tools.settings_repository, state.tools.file_access};
}

// Each handler holds its own copy of services_of, so it outlives this call. The function must not
// be empty: calling an empty std::function throws std::bad_function_call.
void register_settings_commands(app::CommandTable& table, SettingsServicesOf services_of) {
  table.add(pool_command(
      "get_settings",
      [services_of](AppState state) {
        // The result type is named because it appears only in the return type and can't be
        // deduced.
        return with_services<settings::SettingsSnapshot>(services_of, state, [](const SettingsCommandServices& s) {
          return file_access::file_access_settings_view(s.file_access, s.repository);
        });
      },
      state_arg));

  table.add(pool_command(
      "save_model_settings",
      [services_of](settings::ModelSettingsSectionUpsert input, AppState state) {
        // The inner lambda captures the input by reference and moves from it, which works because
        // with_services runs the body at most once and before it returns.
        return with_services<settings::ModelSettingsSectionResult>(
            services_of, state, [&](const SettingsCommandServices& s) {
              return settings::save_model_settings_section(s.repository, std::move(input));
            });
      },
      page_arg<settings::ModelSettingsSectionUpsert>("input"), state_arg));

  table.add(pool_command(
      "save_file_access",
      [services_of](settings::FileAccessSectionUpsert input, AppState state) {
        // Saving goes through the file access view, as get_settings does, and so needs both
        // services; the other sections use the repository alone.
        return with_services<settings::FileAccessSectionResult>(
            services_of, state, [&](const SettingsCommandServices& s) {
              return file_access::save_file_access_settings_view(s.file_access, s.repository, std::move(input));
            });
      },
      page_arg<settings::FileAccessSectionUpsert>("input"), state_arg));

  table.add(pool_command(
      "save_tool_policy",
      [services_of](settings::ToolPolicySectionUpsert input, AppState state) {
        return with_services<settings::ToolPolicySectionResult>(
            services_of, state, [&](const SettingsCommandServices& s) {
              return settings::save_tool_policy_section(s.repository, std::move(input));
            });
      },
      page_arg<settings::ToolPolicySectionUpsert>("input"), state_arg));

  table.add(pool_command(
      "save_document_tools",
      [services_of](settings::DocumentToolsSectionUpsert input, AppState state) {
        return with_services<settings::DocumentToolsSectionResult>(
            services_of, state, [&](const SettingsCommandServices& s) {
              return settings::save_document_tools_section(s.repository, std::move(input));
            });
      },
      page_arg<settings::DocumentToolsSectionUpsert>("input"), state_arg));
}

}  // namespace morvane::commands
