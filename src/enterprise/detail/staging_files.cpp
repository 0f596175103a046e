/*
 * Wraps the file system calls that staging needs, turning failures into returned values. Most give
 * the system's error text, but the rename returns the raw errno so that a caller can branch on it.
 * Where a file or parent folder is opened, a symbolic link as the last path component is not
 * followed; links earlier in the path still are.
 */
#include "enterprise/detail/staging_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_access/pinned_delete.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::enterprise::detail {

namespace fs = std::filesystem;

// lstat looks at the link itself, so a link to a folder is `other`, not `folder`. A path below a
// plain file counts as missing, like one that doesn't exist.
std::expected<EntryKind, std::string> entry_kind(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    return std::unexpected(system_error_text(errno));
  }
  return S_ISDIR(status.st_mode) ? EntryKind::folder : EntryKind::other;
}

std::string failed_to(std::string_view step, const fs::path& path, std::string_view text) {
  return fmt::format("Failed to {} '{}': {}", step, path.string(), text);
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  // Refuses paths that don't name an entry inside a folder: a bare "name" has no parent, and
  // "dir/" has an empty last component.
  if (parent.empty() || name.empty() || name == "." || name == "..") return std::unexpected(system_error_text(EINVAL));
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Below a missing folder or a plain file there is nothing to remove.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(system_error_text(errno));
  }
  const ScopedFd folder(fd);
  // The removal gets the open folder and a bare name, so the parent path is not resolved a second
  // time.
  return file_access::remove_tree_at(folder.get(), name);
}

// The kernel checks and moves in one step: an existing target stays untouched and the call fails
// with EEXIST. A separate check beforehand would leave a gap between the two.
std::expected<void, int> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
  return {};
}

// A folder that already exists counts as success.
std::expected<void, std::string> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> write_small_file(const fs::path& path, std::string_view bytes) {
  // Mode 0600 applies only when the file is created; an existing file is emptied and keeps its
  // mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  const ScopedFd file(fd);
  std::size_t written = 0;
  // write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the 6 from
  // offset 4. An interrupted call is repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::string> read_small_file(const fs::path& path, std::size_t cap) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  const ScopedFd file(fd);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) return bytes;
    // Checked before appending, so the result never exceeds the cap. With a cap of 10000, a read
    // of 8192 and then 1808 bytes passes, while 1809 fails with EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(system_error_text(EFBIG));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace morvane::enterprise::detail
