/*
 * Defines how an archive entry is held in memory, together with the limits and error texts for
 * working with archives. Entries carry their whole expanded content, so the byte and entry limits
 * also bound the memory a list can take.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::documents {

enum class ArchiveFormat { Zip, Tar, TarGz };

// One entry of an archive in memory, in archive order.
struct ArchiveEntry {
  std::string path;  // relative, "/" between components, no trailing "/"
  std::string data;  // the expanded content; empty for a folder
  // check_archive_entries adds up this field and not data.size(), while extraction writes data, so
  // whoever fills an entry must set both to agree.
  std::uint64_t size = 0;
  bool is_folder = false;
};

// Limits of every archive operation.
inline constexpr std::uint64_t kMaxArchiveFileBytes = 134'217'728;  // archive file, TAR stream of a TAR.GZ
// 64 MiB, that is 64 * 1024 * 1024. A sum of exactly this many bytes still passes.
inline constexpr std::uint64_t kMaxExpandedBytes = 67'108'864;      // sum of all entry sizes
inline constexpr std::size_t kMaxArchiveEntries = 4096;
// Counted in bytes and not letters: a path of two-byte UTF-8 letters reaches it after 512.
inline constexpr std::size_t kMaxEntryPathBytes = 1024;
inline constexpr std::size_t kMaxEntryPathComponents = 32;

// Texts with "{}" are fmt patterns that take one argument; the ones without it are used as they
// stand.
inline constexpr const char* kArchiveUnreadable = "Invalid or unreadable archive data: {}";
inline constexpr const char* kArchiveByteLimit = "Archive exceeds the byte limit.";
inline constexpr const char* kArchiveEntryLimit = "Archive exceeds the entry limit.";
inline constexpr const char* kInvalidTar = "Invalid TAR archive: {}";
inline constexpr const char* kInvalidTarEntry = "Invalid TAR entry: {}";
inline constexpr const char* kInvalidZip = "Invalid ZIP archive: {}";
inline constexpr const char* kZipEntryUnreadable = "Cannot read ZIP entry (encrypted archives are unsupported): {}";
inline constexpr const char* kArchiveSpecialEntry = "Archive links and special files are unsupported.";
inline constexpr const char* kArchivePathNotUtf8 = "Archive paths must be UTF-8.";
inline constexpr const char* kArchiveEntryData =
    "Archive exceeds the expanded byte limit or has invalid directory data.";
inline constexpr const char* kArchiveSizeMismatch = "Archive entry size mismatch.";
inline constexpr const char* kUnsafeArchivePath = "Unsafe archive path: {}";
inline constexpr const char* kArchiveReservedName = "Archive contains a reserved Windows name.";
// For two entries whose whole paths are equal once lower-cased.
inline constexpr const char* kArchiveDuplicatePaths = "Archive has duplicate or case-colliding paths.";
inline constexpr const char* kArchiveExpandedLimit = "Archive exceeds the expanded byte limit.";
// For a shared folder spelled in two ways, such as "Docs/a" beside "docs/b".
inline constexpr const char* kArchiveCaseCollision = "Archive has case-colliding paths.";
inline constexpr const char* kArchiveParentConflict = "Archive file conflicts with a parent folder.";

}  // namespace morvane::documents
