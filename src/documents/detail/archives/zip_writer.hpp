#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/detail/archives/archive_sink.hpp"

namespace morvane::documents::detail {

// A ZIP archive written entry by entry: entries named in UTF-8, made by Unix
// with the permissions in the external attributes, folders stored, files
// deflated at level 6 as their data comes. No ZIP64: the sources of one
// archive stay far below its limits.
class ZipWriter {
 public:
  // Into memory; finish() gives the bytes.
  ZipWriter();
  // Into `out`, which must take patches of bytes already written.
  explicit ZipWriter(ArchiveSink& out);
  ~ZipWriter();

  void add_folder(std::string_view name, std::chrono::system_clock::time_point modified);
  void add_file(std::string_view name, std::string_view data, std::chrono::system_clock::time_point modified);
  // A file whose data follows in pieces through file_data, ended by end_file.
  void begin_file(std::string_view name, std::chrono::system_clock::time_point modified);
  void file_data(std::string_view data);
  void end_file();
  // The central directory and its end; the writer is spent afterwards. The
  // archive's bytes when it was written into memory, else nothing.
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
  static void put_shared_fields(std::string& out, const Central& entry);
  void begin(std::string_view name, std::uint16_t method, std::uint32_t mode,
             std::chrono::system_clock::time_point modified);

  std::unique_ptr<StringSink> memory_;  // set when writing into memory
  ArchiveSink& out_;
  std::vector<Central> central_;
  std::unique_ptr<DeflateStream> deflate_;  // of the open file entry
  std::uint64_t data_start_ = 0;
};

}  // namespace morvane::documents::detail
