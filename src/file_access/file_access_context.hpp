#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "file_access/process_file_access_entry.hpp"

namespace morvane::file_access {

class ReadDigestCache;

inline constexpr const char* kFilesFolderFailed = "Failed to create internal files folder '{}': {}";
inline constexpr const char* kScratchFolderFailed = "Failed to create private scratch folder '{}': {}";

// What every file access decision works from. A copy is independent; every
// copy shares the database and the process-wide file policy lock.
struct FileAccessContext {
  std::filesystem::path files_root;                       // the internal "files" folder, canonical
  std::filesystem::path scratch_root;                     // the private "scratch" folder, canonical
  std::vector<ProcessFileAccessEntry> node_entries;       // of the process node being run
  std::vector<ProcessFileAccessEntry> read_only_entries;  // read_only entries of the node scopes passed
  db::DbHandle db;
  // Digests of files read whole, for one run's readers; none outside a run.
  std::shared_ptr<ReadDigestCache> read_digests;
};

// Creates "files" and "scratch" in the data folder (mode 0700, with missing
// parents) and returns the start-up context: both entry lists empty.
std::expected<FileAccessContext, std::string> ensure_internal_file_folders(const std::filesystem::path& data_folder,
                                                                           db::DbHandle db);

}  // namespace morvane::file_access
