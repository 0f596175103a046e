#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "documents/archives/archive_entry.hpp"

namespace morvane::documents {

// The bytes of a complete archive holding the entries in list order: ZIP
// folders stored as "path/" with mode 040755, files deflated with 0100644,
// each dated now; TAR in GNU form with modes 755/644 and time 0; TAR.GZ that
// TAR in one gzip member.
std::expected<std::string, std::string> write_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format);

// The same archive written to an open file entry by entry, each file's data
// read from its own descriptor in pieces, so that nothing but one piece of
// it is held in memory at a time.
class ArchiveFileWriter {
 public:
  // `fd` (not owned) is written from its start.
  ArchiveFileWriter(int fd, ArchiveFormat format);
  ~ArchiveFileWriter();
  ArchiveFileWriter(const ArchiveFileWriter&) = delete;
  ArchiveFileWriter& operator=(const ArchiveFileWriter&) = delete;

  void add_folder(const std::string& path);
  // A file of `size` bytes (its length when it was looked at) read from
  // `source` to its end: more than `allowance` bytes is "Archive exceeds the
  // byte limit.", another length than `size` "Archive entry size mismatch.".
  std::expected<void, std::string> add_file(const std::string& path, int source, std::uint64_t size,
                                            std::uint64_t allowance);
  // The end of the archive, flushed to the file; the archive's length.
  std::expected<std::uint64_t, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvane::documents
