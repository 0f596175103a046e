#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/process_file_access_entry.hpp"
#include "utils/json/record.hpp"

namespace morvane::file_access {

inline constexpr const char* kProcessFileAccessUnsupported =
    "Unsupported process file access version or more than 64 entries.";
inline constexpr const char* kProcessFileAccessInvalidEntry = "Invalid or duplicate process file access entry.";
inline constexpr const char* kProcessFileAccessSamePath = "Select each process file or folder only once.";
inline constexpr std::uint32_t kProcessFileAccessVersion = 1;
inline constexpr std::size_t kProcessFileAccessMaxEntries = 64;
inline constexpr std::size_t kProcessFileAccessMaxIdBytes = 64;
inline constexpr std::size_t kProcessFileAccessMaxPathUnits = 32767;

// The local files and folders one process node may use.
struct ProcessFileAccess {
  std::uint32_t version = kProcessFileAccessVersion;
  std::vector<ProcessFileAccessEntry> entries;

  friend bool operator==(const ProcessFileAccess&, const ProcessFileAccess&) = default;
};

inline auto json_record(json::Of<ProcessFileAccess>) {
  using R = ProcessFileAccess;
  return json::record<R>("ProcessFileAccess", json::field(&R::version, "version"), json::field(&R::entries, "entries"))
      .strict();
}

// Checks the list and changes nothing: none when it passes, else the first
// failure. Version 1 and at most 64 entries; each entry a non-blank id of at
// most 64 bytes unique in the list, kind "file" or "folder", a path of at
// most 32767 UTF-16 units that passes the policy path rule, and no two
// entries naming the same path.
std::optional<std::string> normalize_process_file_access(const ProcessFileAccess& access);

}  // namespace morvane::file_access
