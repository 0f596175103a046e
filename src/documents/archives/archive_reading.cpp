#include "documents/archives/archive_reading.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <unistd.h>

#include "documents/archives/archive_entry_rules.hpp"
#include "documents/detail/archives/compression.hpp"
#include "documents/detail/archives/failure.hpp"
#include "documents/detail/archives/tar_format.hpp"
#include "documents/detail/archives/zip_reader.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {
namespace {

// The entry's content against its declared size: longer is over the byte
// limit, shorter is a size mismatch.
std::expected<void, std::string> check_length(std::size_t read, std::uint64_t declared) {
  if (read > declared) return detail::failure(kArchiveByteLimit);
  if (read < declared) return detail::failure(kArchiveSizeMismatch);
  return {};
}

bool exceeds_allowance(std::uint64_t size, bool is_folder, std::uint64_t total) {
  return size > kMaxExpandedBytes - total || (is_folder && size != 0);
}

std::expected<std::vector<ArchiveEntry>, std::string> open_tar(std::string_view bytes) {
  auto reader = detail::TarReader::open(bytes);
  if (!reader) return detail::failure(kInvalidTar, reader.error());
  std::vector<ArchiveEntry> entries;
  std::uint64_t total = 0;
  for (std::size_t index = 0;; ++index) {
    auto next = reader->next();
    if (!next) return detail::failure(kInvalidTarEntry, next.error());
    if (!*next) break;
    const detail::TarEntry& tar = **next;
    if (index > kMaxArchiveEntries - 1) return detail::failure(kArchiveEntryLimit);
    if (tar.type != '0' && tar.type != '5') return detail::failure(kArchiveSpecialEntry);
    const bool is_folder = tar.type == '5';
    if (!validate_utf8(tar.path)) return detail::failure(kArchivePathNotUtf8);
    // The archive's own root.
    if (is_folder && tar.size == 0 && (tar.path == "." || tar.path == "./")) continue;
    auto path = validate_archive_entry_path(tar.path, is_folder);
    if (!path) return std::unexpected(std::move(path.error()));
    if (exceeds_allowance(tar.size, is_folder, total)) return detail::failure(kArchiveEntryData);
    if (auto length = check_length(tar.data.size(), tar.size); !length) return std::unexpected(length.error());
    entries.push_back(ArchiveEntry{std::move(*path), std::string(tar.data), tar.size, is_folder});
    total += tar.size;
  }
  return entries;
}

std::expected<std::vector<ArchiveEntry>, std::string> open_zip(std::string_view bytes) {
  auto reader = detail::ZipReader::open(bytes);
  if (!reader) return detail::failure(kInvalidZip, reader.error());
  if (reader->size() > kMaxArchiveEntries) return detail::failure(kArchiveEntryLimit);
  std::vector<ArchiveEntry> entries;
  entries.reserve(reader->size());
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < reader->size(); ++index) {
    auto zip = reader->entry(index);
    if (!zip) return detail::failure(kZipEntryUnreadable, zip.error());
    const bool is_folder = zip->name.ends_with('/') || zip->name.ends_with('\\');
    if (zip->unix_mode) {
      const std::uint32_t type = *zip->unix_mode & 0xF000;
      if (type != 0 && type != 0x4000 && type != 0x8000) return detail::failure(kArchiveSpecialEntry);
    }
    auto path = validate_archive_entry_path(zip->name, is_folder);
    if (!path) return std::unexpected(std::move(path.error()));
    if (exceeds_allowance(zip->declared_size, is_folder, total)) return detail::failure(kArchiveEntryData);
    auto data = reader->read(*zip, zip->declared_size + 1);
    if (!data) return detail::failure(kArchiveUnreadable, data.error());
    if (auto length = check_length(data->size(), zip->declared_size); !length) return std::unexpected(length.error());
    entries.push_back(ArchiveEntry{std::move(*path), std::move(*data), zip->declared_size, is_folder});
    total += zip->declared_size;
  }
  return entries;
}

}  // namespace

std::expected<std::string, std::string> read_bounded(int fd, std::uint64_t limit) {
  const ScopedFd file(fd);
  std::string out;
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(limit + 1 - out.size(), 1 << 20);
    if (want == 0) break;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(want));
    const ssize_t got = ::read(file.get(), out.data() + start, static_cast<std::size_t>(want));
    if (got < 0) {
      const int error = errno;
      out.resize(start);
      if (error == EINTR) continue;
      return detail::failure(kArchiveUnreadable, system_error_text(error));
    }
    out.resize(start + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > limit) return detail::failure(kArchiveByteLimit);
  return out;
}

std::expected<std::vector<ArchiveEntry>, std::string> open_archive(std::string_view bytes, ArchiveFormat format) {
  std::expected<std::vector<ArchiveEntry>, std::string> entries;
  if (format == ArchiveFormat::TarGz) {
    auto tar = detail::gunzip(bytes, kMaxArchiveFileBytes + 1);
    if (!tar) return detail::failure(kArchiveUnreadable, tar.error());
    if (tar->size() > kMaxArchiveFileBytes) return detail::failure(kArchiveByteLimit);
    entries = open_tar(*tar);
  } else if (format == ArchiveFormat::Tar) {
    entries = open_tar(bytes);
  } else {
    entries = open_zip(bytes);
  }
  if (!entries) return entries;
  if (auto checked = check_archive_entries(*entries); !checked) return std::unexpected(std::move(checked.error()));
  return entries;
}

}  // namespace morvane::documents
