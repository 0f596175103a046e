#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/db_handle.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/file_access_grant_record.hpp"
#include "settings/settings_repository.hpp"
#include "settings/settings_section_io.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::file_access {

// Produces the full settings list: the built-in entry, the stored grants and
// the enterprise policies, with availability and effective tier filled in.
using FileAccessEntriesLoader = std::function<std::expected<std::vector<FileAccessGrantRecord>, std::string>()>;

// Completes what the settings load or the file-access section save produced
// (any record with `file_access_grants` and `file_access_policy_status`):
// its grants become the full list, its status the active enterprise's policy
// status. Steps run in that order; the first error text is returned as it is
// and no partial record comes back. A section save that succeeded stays
// saved when a later step fails.
template <class Record>
std::expected<Record, std::string> complete_file_access_view(std::expected<Record, std::string> loaded,
                                                             const db::DbHandle& db,
                                                             const FileAccessEntriesLoader& load_entries) {
  if (!loaded) return loaded;
  auto entries = load_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  loaded->file_access_grants = std::move(*entries);
  auto status = load_enterprise_policy_status(db);
  if (!status) return std::unexpected(std::move(status.error()));
  loaded->file_access_policy_status = std::move(*status);
  return loaded;
}

// The settings as the settings screen gets them: the stored settings with
// the full file access list and the enterprise policy status. Blocking.
std::expected<settings::SettingsSnapshot, std::string> file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository);

// Saves the file access section, then answers it with the full list and the
// status; a failure after the save leaves the section saved. Blocking.
std::expected<settings::FileAccessSectionResult, std::string> save_file_access_settings_view(
    const FileAccessContext& context, const settings::SettingsRepository& repository,
    settings::FileAccessSectionUpsert input);

}  // namespace morvane::file_access
