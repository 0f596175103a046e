#include "settings/file_access_settings_view.hpp"

#include "db/db_facade.hpp"
#include "file_access/file_access_settings.hpp"
#include "file_access/file_policy_lock.hpp"
#include "settings/settings_load.hpp"
#include "settings/settings_save.hpp"
#include "settings/detail/settings_storage.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {
namespace {

FileAccessEntriesLoader entries_loader(const FileAccessContext& context) {
  return [&context] { return load_file_access_settings(context); };
}

// What the view read, with the file access list already made. A failure
// after the settings read is kept, not returned, so that errors come in the
// order of the separate steps: settings, API keys, list, status.
struct ViewParts {
  std::optional<settings::SettingsSnapshot> settings;
  std::expected<std::pair<std::vector<FileAccessGrantRecord>, std::optional<std::string>>, std::string> file_access;
};

struct ViewRows {
  std::optional<settings::SettingsSnapshot> settings;
  std::expected<std::pair<FileAccessSettingsRows, std::optional<std::string>>, std::string> file_access;
};

std::expected<std::pair<FileAccessSettingsRows, std::optional<std::string>>, std::string> read_file_access_rows(
    db::Transaction& tx, std::int64_t now) {
  auto rows = read_file_access_settings_rows(tx, now);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto status = read_enterprise_policy_status(tx);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::pair{std::move(*rows), std::move(*status)};
}

// One transaction for everything the screen shows and each path looked at
// once, under the file policy read lock: the page asks for this often.
std::expected<ViewParts, std::string> read_view_parts(const FileAccessContext& context,
                                                      const settings::SettingsRepository& repository,
                                                      FilePolicyReadGuard /*held*/) {
  const std::int64_t now = unix_seconds_now();
  auto stored = db::db_read(repository.db, settings::kOpSettingsLoad, settings::kSettingsCorrelationId,
                            [now](db::Transaction& tx) -> std::expected<ViewRows, std::string> {
                              auto settings = settings::read_settings_snapshot(tx);
                              if (!settings) return std::unexpected(std::move(settings.error()));
                              return ViewRows{std::move(*settings), read_file_access_rows(tx, now)};
                            });
  if (!stored) return std::unexpected(std::move(stored.error()));
  ViewParts parts{std::move(stored->settings), std::unexpected(std::string())};
  if (stored->file_access) {
    auto& [rows, status] = *stored->file_access;
    parts.file_access = std::pair{file_access_settings_from_rows(context, std::move(rows), now), std::move(status)};
  } else {
    parts.file_access = std::unexpected(std::move(stored->file_access.error()));
  }
  return parts;
}

}  // namespace

std::expected<settings::SettingsSnapshot, std::string> file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository) {
  auto guard = file_policy_read_lock();
  if (!guard) {
    auto loaded = settings::load_settings(repository);
    if (!loaded) return loaded;
    return std::unexpected(std::move(guard.error()));
  }
  auto parts = read_view_parts(context, repository, std::move(*guard));
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The API keys may wait on the credential store, so not under the lock.
  auto snapshot = settings::complete_loaded_settings(repository, std::move(parts->settings));
  if (!snapshot) return snapshot;
  if (!parts->file_access) return std::unexpected(std::move(parts->file_access.error()));
  snapshot->file_access_grants = std::move(parts->file_access->first);
  snapshot->file_access_policy_status = std::move(parts->file_access->second);
  return snapshot;
}

std::expected<settings::FileAccessSectionResult, std::string> save_file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository,
    settings::FileAccessSectionUpsert input) {
  return complete_file_access_view(settings::save_file_access_section(repository, std::move(input)), context.db,
                                   entries_loader(context));
}

}  // namespace morvane::file_access
