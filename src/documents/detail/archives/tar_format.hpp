#pragma once

// TAR streams held in memory: a reader of ustar, GNU and PAX entries (GNU
// long names and PAX "x" records resolved, header checksums checked, octal
// and base-256 numbers) and a writer of GNU entries.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::documents::detail {

struct TarEntry {
  char type = '0';   // the header's type flag; '\0' is read as '0'
  std::string path;  // raw bytes, long names resolved
  std::uint64_t size = 0;
  std::string_view data;  // at most `size` bytes; fewer when the stream is cut short
};

class TarReader {
 public:
  // Fails on a stream too short to hold one header.
  static std::expected<TarReader, std::string> open(std::string_view bytes);
  // The next entry; none at the end-of-archive marker or the end of the data.
  std::expected<std::optional<TarEntry>, std::string> next();

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The GNU header of an entry of `size` bytes (preceded by a long-name record
// for a path above 100 bytes), for a writer that sends the data itself,
// followed by tar_padding(size) zero bytes.
std::string tar_entry_header(std::string_view path, bool is_folder, std::uint64_t size);
std::size_t tar_padding(std::uint64_t size);

// One GNU header (preceded by a long-name record for a path above 100
// bytes) with mode 0755 for a folder and 0644 for a file, time 0 and no
// owner, followed by the data padded to whole blocks.
void append_tar_entry(std::string& out, std::string_view path, bool is_folder, std::string_view data);
// The two zero blocks that end an archive.
void append_tar_end(std::string& out);

}  // namespace morvane::documents::detail
