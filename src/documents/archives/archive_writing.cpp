#include "documents/archives/archive_writing.hpp"

#include <chrono>

#include "documents/detail/archives/compression.hpp"
#include "documents/detail/archives/tar_format.hpp"
#include "documents/detail/archives/zip_writer.hpp"

namespace morvane::documents {

std::expected<std::string, std::string> write_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
  if (format == ArchiveFormat::Zip) {
    detail::ZipWriter zip;
    for (const ArchiveEntry& entry : entries) {
      const auto now = std::chrono::system_clock::now();
      if (entry.is_folder) {
        zip.add_folder(entry.path + "/", now);
      } else {
        zip.add_file(entry.path, entry.data, now);
      }
    }
    return zip.finish();
  }
  std::string tar;
  for (const ArchiveEntry& entry : entries) detail::append_tar_entry(tar, entry.path, entry.is_folder, entry.data);
  detail::append_tar_end(tar);
  if (format == ArchiveFormat::Tar) return tar;
  return detail::gzip_member(tar);
}

}  // namespace morvane::documents
