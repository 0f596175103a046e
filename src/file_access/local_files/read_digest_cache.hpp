#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane::file_access {

// What tells one state of a file from another without reading it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity file_identity(const struct stat& status);

// What reading a text file whole learned about it.
struct TextDigest {
  std::size_t total_rows = 0;
  std::string sha256;
};

// The digests of the text files one run has read whole, so that a later
// window of an unchanged file reads only as far as the window. Readers only:
// a writer that compares digests hashes the bytes it replaces.
class ReadDigestCache {
 public:
  std::optional<TextDigest> find(const FileIdentity& identity) const;
  void remember(const FileIdentity& identity, TextDigest digest);

 private:
  static constexpr std::size_t kMaxFiles = 64;
  mutable std::mutex mutex_;
  std::vector<std::pair<FileIdentity, TextDigest>> entries_;  // oldest first
};

}  // namespace morvane::file_access
