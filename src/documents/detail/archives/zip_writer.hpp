#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::documents::detail {

// A ZIP archive assembled in memory: entries named in UTF-8, made by Unix
// with the permissions in the external attributes, folders stored, files
// deflated at level 6. No ZIP64: the sources of one archive stay far below
// its limits.
class ZipWriter {
 public:
  void add_folder(std::string_view name, std::chrono::system_clock::time_point modified);
  void add_file(std::string_view name, std::string_view data, std::chrono::system_clock::time_point modified);
  // The central directory and its end; the writer is spent afterwards.
  std::string finish();

 private:
  struct Central {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t external = 0;
    std::uint32_t offset = 0;
  };
  // The fields the local header and the central directory share, from
  // "version needed" to the name's length.
  void put_shared_fields(const Central& entry);
  void add(std::string_view name, std::string_view stored, std::uint16_t method, std::uint32_t crc,
           std::uint32_t size, std::uint32_t mode, std::chrono::system_clock::time_point modified);

  std::string out_;
  std::vector<Central> central_;
};

}  // namespace morvane::documents::detail
