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

  std::size_t size() const { return directory_.size(); }
  // The entry, or why it cannot be read (encrypted, unsupported method, damaged).
  std::expected<ZipEntryInfo, std::string> entry(std::size_t index) const;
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
  std::vector<Record> directory_;
};

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace morvane::documents::detail
