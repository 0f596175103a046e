#pragma once

// What an interrupted sync leaves is repaired at every start, before any
// sync can run: its generation is failed, its skill promotions settled from
// their markers and every staging folder removed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db_handle.hpp"

namespace morvane::enterprise {

inline constexpr const char* kStagingRecoveryFailedLine = "phase=startup_staging_recovery status=failed error={}";

struct StagingRecovery {
  std::size_t removed = 0;
  // One text per staging folder (or listing) that could not be settled; the
  // folder stays, markers and all, for the next start.
  std::vector<std::string> failures;
};

// Goes through the staging folders: those of committed generations are only
// removed, the others have their promotions settled first. Entries that are
// not folders (links included) stay.
StagingRecovery recover_enterprise_staging(const std::filesystem::path& data_folder,
                                           const std::unordered_set<std::string>& committed_generation_ids);

// Reads the committed generations (current, and retiring or retired: their
// markers describe promotions that stand, which a rollback would undo),
// fails the abandoned ones, then cleans the staging folders. Only the
// storage operations can fail it; a folder that cannot be settled is
// reported on standard error and kept.
std::expected<void, std::string> recover_enterprise_sync_state(const db::DbHandle& db,
                                                               const std::filesystem::path& data_folder);

}  // namespace morvane::enterprise
