/*
 * Loads the settings, or saves their file access section, and hands the result to
 * complete_file_access_view, which fills in the full grant list and the policy status.
 */
#include "services/file_access/file_access_settings_view.hpp"

#include "services/file_access/file_access_settings.hpp"
#include "services/settings/settings_load.hpp"
#include "services/settings/settings_save.hpp"

namespace morvane::file_access {
namespace {

// The loader keeps a reference to context, so it must not outlive it. Both callers use it up
// within the call that receives it.
FileAccessEntriesLoader entries_loader(const FileAccessContext& context) {
  return [&context] { return load_file_access_settings(context); };
}

}  // namespace

std::expected<settings::SettingsSnapshot, std::string> file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository) {
  return complete_file_access_view(settings::load_settings(repository), context.db, entries_loader(context));
}

std::expected<settings::FileAccessSectionResult, std::string> save_file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository,
    settings::FileAccessSectionUpsert input) {
  return complete_file_access_view(settings::save_file_access_section(repository, std::move(input)), context.db,
                                   entries_loader(context));
}

}  // namespace morvane::file_access
