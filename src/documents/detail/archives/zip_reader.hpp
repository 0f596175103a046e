#pragma once

// A ZIP reader over an archive held in memory: the central directory (with
// ZIP64), names decoded as UTF-8 when flag bit 11 says so and as code page
// 437 otherwise, and entries expanded with their CRC-32 checked. Encrypted
// entries are refused, never decrypted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::documents::detail {

struct ZipEntryInfo {
  std::string name;  // decoded
  std::uint64_t declared_size = 0;
  // The Unix mode of a Unix-made entry; a folder or regular-file type for
  // one made elsewhere; none without attributes.
  std::optional<std::uint32_t> unix_mode;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t data_offset = 0;  // of the compressed data, past the local header
};

class ZipReader {
 public:
  static std::expected<ZipReader, std::string> open(std::string_view bytes);
  // Over the last bytes of a file of `file_size` bytes, reaching back at
  // least to directory_start: the entries can be looked at through
  // entry_facts; entry and read need the bytes of their data too.
  static std::expected<ZipReader, std::string> open(std::string_view bytes, std::uint64_t file_size);
  // From the last bytes of a file (its end record among them), the offset
  // from which it must be read for open() to find its directory.
  static std::expected<std::uint64_t, std::string> directory_start(std::string_view tail, std::uint64_t file_size);

  std::size_t size() const { return directory_.size(); }
  // The entry, or why it cannot be read (encrypted, unsupported method, damaged).
  std::expected<ZipEntryInfo, std::string> entry(std::size_t index) const;
  // What the central directory says of the entry, its local header and data
  // left unread (no data_offset); encrypted entries and unknown methods fail.
  std::expected<ZipEntryInfo, std::string> entry_facts(std::size_t index) const;
  // At most `cap` expanded bytes; the CRC-32 is checked when the data ends first.
  std::expected<std::string, std::string> read(const ZipEntryInfo& entry, std::uint64_t cap) const;

 private:
  struct Record {
    std::string raw_name;
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
    std::uint32_t external = 0;
  };

  std::string_view bytes_;
  std::uint64_t base_ = 0;  // the file offset of bytes_
  std::vector<Record> directory_;
};

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace morvane::documents::detail
