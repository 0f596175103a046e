/*
 * Builds ZIP and TAR archives as strings in memory and offers small helpers for files and shell
 * commands around them. A test describes the entries as items, turns them into bytes with zip_of
 * or tar_of, and writes these to disk with write_file.
 */
#pragma once

// Archives made by hand for the cases no archiver writes on request:
// chosen methods, modes, flags, checksums and entry counts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "documents/detail/archives/compression.hpp"
#include "documents/detail/archives/tar_format.hpp"

namespace morvane::documents::testing {

// The fields are written as given and not checked against each other, so a test can declare a
// size, checksum or method that does not fit the data.
struct ZipItem {
  std::string name;
  std::string data;  // as stored in the archive (already compressed)
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t unix_mode = 0100644;
};

// A stored entry holding `content`.
inline ZipItem stored(std::string name, std::string content) {
  // content is copied and not moved into the item, because the checksum and size after it are
  // still computed from it.
  ZipItem item{std::move(name), content, 0, detail::crc32_of(content), content.size()};
  // A name ending in a slash is a folder in ZIP, so the mode changes from regular file to
  // directory to match.
  if (item.name.ends_with('/')) item.unix_mode = 040755;
  return item;
}

// With `zip64` every size, offset and count of the central directory is
// carried by the ZIP64 fields, as writers do for large archives.
inline std::string zip_of(const std::vector<ZipItem>& items, bool zip64 = false) {
  // The central directory has to follow all the entries, so it is collected separately in the same
  // loop and appended afterwards.
  std::string out, central;
  // Writes the low n bytes of v, lowest first, as ZIP requires: 0x04034b50 with n = 4 becomes 50
  // 4B 03 04.
  const auto put = [](std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  constexpr std::uint64_t kFull = 0xFFFFFFFF;
  for (const ZipItem& item : items) {
    // Taken before the local header is written, since the directory entry must point at that
    // header's first byte.
    const std::size_t offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, zip64 ? 45 : 20, 2);
    put(out, item.flags, 2);
    put(out, item.method, 2);
    put(out, 0, 4);
    put(out, item.crc, 4);
    // The local header keeps the real sizes even with zip64; the markers go into the directory
    // alone.
    put(out, item.data.size(), 4);
    put(out, item.size, 4);
    put(out, item.name.size(), 2);
    put(out, 0, 2);
    out += item.name + item.data;
    put(central, 0x02014b50, 4);
    // The upper byte 3 says the entry was made on Unix, which gives meaning to the mode stored in
    // the attributes below.
    put(central, (3 << 8) | 45, 2);
    put(central, zip64 ? 45 : 20, 2);
    put(central, item.flags, 2);
    put(central, item.method, 2);
    put(central, 0, 4);
    put(central, item.crc, 4);
    // All bits set tells a reader to take the value from the ZIP64 extra field instead.
    put(central, zip64 ? kFull : item.data.size(), 4);
    put(central, zip64 ? kFull : item.size, 4);
    put(central, item.name.size(), 2);
    // 28 bytes: a 2-byte tag, a 2-byte length and three 8-byte values, 2 + 2 + 24.
    put(central, zip64 ? 28 : 0, 2);  // extra
    put(central, 0, 2);                // comment
    put(central, 0, 2);                // disk
    put(central, 0, 2);                // internal attributes
    // The Unix mode belongs in the upper 16 bits of the external attributes.
    put(central, static_cast<std::uint64_t>(item.unix_mode) << 16, 4);
    put(central, zip64 ? kFull : offset, 4);
    central += item.name;
    if (zip64) {
      put(central, 0x0001, 2);
      put(central, 24, 2);
      // The order is fixed by the format: expanded size, stored size, then offset. A reader tells
      // them apart by position alone.
      put(central, item.size, 8);
      put(central, item.data.size(), 8);
      put(central, offset, 8);
    }
  }
  const std::size_t directory = out.size();
  out += central;
  if (zip64) {
    const std::size_t record = out.size();
    put(out, 0x06064b50, 4);
    // Counts the bytes of the record after this field: 2 + 2 + 8 + 4 times 8 = 44.
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8);
    put(out, items.size(), 8);
    put(out, items.size(), 8);
    put(out, central.size(), 8);
    put(out, directory, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    // The locator holds the offset of the ZIP64 record, which is how a reader working back from
    // the end finds it.
    put(out, record, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, zip64 ? 0xFFFF : items.size(), 2);
  put(out, zip64 ? 0xFFFF : items.size(), 2);
  put(out, zip64 ? kFull : central.size(), 4);
  put(out, zip64 ? kFull : directory, 4);
  put(out, 0, 2);
  return out;
}

struct TarItem {
  std::string path;
  bool is_folder = false;
  std::string data;
};

inline std::string tar_of(const std::vector<TarItem>& items) {
  std::string out;
  for (const TarItem& item : items) detail::append_tar_entry(out, item.path, item.is_folder, item.data);
  // The end marker closes the archive, so it has to come after the last entry.
  detail::append_tar_end(out);
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // out before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a command line; its exit status.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// Runs a command line; what it wrote to standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // fread returns 0 at the end and on an error alike, so either one ends the loop with what was
  // read so far.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace morvane::documents::testing
