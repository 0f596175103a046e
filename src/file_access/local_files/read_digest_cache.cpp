/*
 * Keeps text file digests in a short list keyed by file state, behind one mutex. Lookup compares
 * the whole identity, so a changed size or timestamp is a miss, while storing compares device and
 * inode only, so a file has at most one entry.
 */
#include "file_access/local_files/read_digest_cache.hpp"

#include <algorithm>

namespace morvane::file_access {

FileIdentity file_identity(const struct stat& status) {
  return FileIdentity{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .modified_s = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
      .changed_s = static_cast<std::int64_t>(status.st_ctim.tv_sec),
      .changed_ns = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
  };
}

std::optional<TextDigest> ReadDigestCache::find(const FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(entries_, identity, &std::pair<FileIdentity, TextDigest>::first);
  if (found == entries_.end()) return std::nullopt;
  // Returns a copy, since another thread may erase the entry once the lock is released.
  return found->second;
}

void ReadDigestCache::remember(const FileIdentity& identity, TextDigest digest) {
  std::lock_guard lock(mutex_);
  // Drops the older state of the same file. Doing this before the size check keeps an update in a
  // full list from pushing out another file.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.device == identity.device &&
                                                           entry.first.inode == identity.inode; });
  // The front is the entry stored longest ago; lookups do not reorder the list.
  if (entries_.size() == kMaxFiles) entries_.erase(entries_.begin());
  entries_.emplace_back(identity, std::move(digest));
}

}  // namespace morvane::file_access
