#include "documents/archives/archive_reading.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>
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

// With `keep_data` off only the headers are looked at: the entries carry no data.
std::expected<std::vector<ArchiveEntry>, std::string> open_tar(std::string_view bytes, bool keep_data) {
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
    entries.push_back(ArchiveEntry{std::move(*path), keep_data ? std::string(tar.data) : std::string(), tar.size, is_folder});
    total += tar.size;
  }
  return entries;
}

// With `expand` off only the central directory is looked at: the entries
// carry no data, and a damaged body is found when the archive is opened
// whole.
std::expected<std::vector<ArchiveEntry>, std::string> open_zip(const detail::ZipReader& reader, bool expand) {
  if (reader.size() > kMaxArchiveEntries) return detail::failure(kArchiveEntryLimit);
  std::vector<ArchiveEntry> entries;
  entries.reserve(reader.size());
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < reader.size(); ++index) {
    auto zip = expand ? reader.entry(index) : reader.entry_facts(index);
    if (!zip) return detail::failure(kZipEntryUnreadable, zip.error());
    const bool is_folder = zip->name.ends_with('/') || zip->name.ends_with('\\');
    if (zip->unix_mode) {
      const std::uint32_t type = *zip->unix_mode & 0xF000;
      if (type != 0 && type != 0x4000 && type != 0x8000) return detail::failure(kArchiveSpecialEntry);
    }
    auto path = validate_archive_entry_path(zip->name, is_folder);
    if (!path) return std::unexpected(std::move(path.error()));
    if (exceeds_allowance(zip->declared_size, is_folder, total)) return detail::failure(kArchiveEntryData);
    std::string data;
    if (expand) {
      auto read = reader.read(*zip, zip->declared_size + 1);
      if (!read) return detail::failure(kArchiveUnreadable, read.error());
      if (auto length = check_length(read->size(), zip->declared_size); !length) return std::unexpected(length.error());
      data = std::move(*read);
    }
    entries.push_back(ArchiveEntry{std::move(*path), std::move(data), zip->declared_size, is_folder});
    total += zip->declared_size;
  }
  return entries;
}

std::expected<std::vector<ArchiveEntry>, std::string> open_zip(std::string_view bytes) {
  auto reader = detail::ZipReader::open(bytes);
  if (!reader) return detail::failure(kInvalidZip, reader.error());
  return open_zip(*reader, true);
}

// `length` bytes of the file from `offset`; a file that ends early is
// unreadable.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  int error = 0;
  out.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  if (error != 0) return detail::failure(kArchiveUnreadable, system_error_text(error));
  return out;
}

// The ZIP file's entries from its central directory, read from the end of
// the file: the entries' data is never read.
std::expected<std::vector<ArchiveEntry>, std::string> list_zip_file(int fd, std::uint64_t size) {
  // The end record and its comment (at most 22 + 65,535 bytes) and the
  // ZIP64 locator before it.
  constexpr std::uint64_t kTail = 22 + 0xFFFF + 20;
  const std::uint64_t tail_start = size > kTail ? size - kTail : 0;
  auto bytes = read_at(fd, tail_start, size - tail_start);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto start = detail::ZipReader::directory_start(*bytes, size);
  if (!start) return detail::failure(kInvalidZip, start.error());
  if (*start < tail_start) {
    // A second look, once the first one showed where the directory starts.
    bytes = read_at(fd, *start, size - *start);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
  }
  auto reader = detail::ZipReader::open(*bytes, size);
  if (!reader) return detail::failure(kInvalidZip, reader.error());
  return open_zip(*reader, false);
}

// The TAR stream inside a TAR.GZ file.
std::expected<std::string, std::string> gunzip_tar(std::string_view bytes) {
  auto tar = detail::gunzip(bytes, kMaxArchiveFileBytes + 1);
  if (!tar) return detail::failure(kArchiveUnreadable, tar.error());
  if (tar->size() > kMaxArchiveFileBytes) return detail::failure(kArchiveByteLimit);
  return tar;
}

}  // namespace

std::expected<std::string, std::string> read_bounded(int fd, std::uint64_t limit) {
  const ScopedFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return detail::failure(kArchiveUnreadable, system_error_text(errno));
  const bool regular = S_ISREG(info.st_mode);
  // A file known to be too long costs no reading.
  if (regular && static_cast<std::uint64_t>(info.st_size) > limit) return detail::failure(kArchiveByteLimit);
  // Room for the announced length and the one byte that shows a file grew
  // past it; the buffer grows by doubling only when that was wrong, and is
  // never zero-filled ahead of the read.
  std::uint64_t room = std::min<std::uint64_t>(limit + 1, regular ? static_cast<std::uint64_t>(info.st_size) + 1 : 1 << 16);
  std::string out;
  for (;;) {
    if (out.size() == room) {
      if (room > limit) break;
      room = std::min<std::uint64_t>(limit + 1, room * 2);
    }
    int error = 0;
    std::size_t got = 0;
    const std::size_t have = out.size();
    out.resize_and_overwrite(static_cast<std::size_t>(room), [&](char* data, std::size_t size) {
      const ssize_t n = ::read(file.get(), data + have, size - have);
      if (n < 0) error = errno;
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      return have + got;
    });
    if (error == EINTR) continue;
    if (error != 0) return detail::failure(kArchiveUnreadable, system_error_text(error));
    if (got == 0) break;
  }
  if (out.size() > limit) return detail::failure(kArchiveByteLimit);
  // A buffer that grew by doubling gives back what it did not use.
  if (out.capacity() - out.size() > out.size() / 8 + 4096) out.shrink_to_fit();
  return out;
}

std::expected<std::vector<ArchiveEntry>, std::string> open_archive(std::string_view bytes, ArchiveFormat format) {
  std::expected<std::vector<ArchiveEntry>, std::string> entries;
  if (format == ArchiveFormat::Zip) {
    entries = open_zip(bytes);
  } else if (format == ArchiveFormat::TarGz) {
    auto tar = gunzip_tar(bytes);
    if (!tar) return std::unexpected(std::move(tar.error()));
    entries = open_tar(*tar, true);
  } else {
    entries = open_tar(bytes, true);
  }
  if (!entries) return entries;
  if (auto checked = check_archive_entries(*entries); !checked) return std::unexpected(std::move(checked.error()));
  return entries;
}

std::expected<std::vector<ArchiveEntry>, std::string> list_archive_file(int fd, ArchiveFormat format) {
  std::expected<std::vector<ArchiveEntry>, std::string> entries;
  struct stat info {};
  if (format == ArchiveFormat::Zip && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const ScopedFd file(fd);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxArchiveFileBytes) return detail::failure(kArchiveByteLimit);
    entries = list_zip_file(file.get(), static_cast<std::uint64_t>(info.st_size));
  } else {
    auto bytes = read_bounded(fd, kMaxArchiveFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (format == ArchiveFormat::Zip) {
      auto reader = detail::ZipReader::open(*bytes);
      if (!reader) return detail::failure(kInvalidZip, reader.error());
      entries = open_zip(*reader, false);
    } else if (format == ArchiveFormat::TarGz) {
      auto tar = gunzip_tar(*bytes);
      if (!tar) return std::unexpected(std::move(tar.error()));
      bytes->clear();
      bytes->shrink_to_fit();
      entries = open_tar(*tar, false);
    } else {
      entries = open_tar(*bytes, false);
    }
  }
  if (!entries) return entries;
  if (auto checked = check_archive_entries(*entries); !checked) return std::unexpected(std::move(checked.error()));
  return entries;
}

}  // namespace morvane::documents
