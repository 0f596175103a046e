#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/db_handle.hpp"
#include "services/file_access/enterprise_file_access_policy_storage.hpp"
#include "services/file_access/file_access_grant_record.hpp"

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

}  // namespace morvane::file_access
