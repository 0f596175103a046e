#include "file_access/pinned_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_access/pinned_outputs.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::file_access {

bool is_pinned_object_changed(std::string_view error) { return error == system_error_text(ESTALE); }

std::expected<int, std::string> open_pinned_file_read(const PinnedPaths& pins, const std::string& path) {
  return open_pinned_path(pins, path, O_RDONLY | O_NOCTTY);
}

std::expected<int, std::string> open_pinned_path(const PinnedPaths& pins, const std::string& path, int flags) {
  const PathPin* pin = pins.find(path);
  if (pin == nullptr) return std::unexpected(system_error_text(ENOENT));
  const PathPin* parent = pinned_parent(pins, path);
  auto chain = check_pinned_chain(pins, path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // Only files and folders are opened: a FIFO or a device could block the
  // open for ever, and with it the file policy lock the caller holds.
  struct stat pinned {};
  if (::fstat(pin->fd(), &pinned) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(pinned.st_mode) && !S_ISDIR(pinned.st_mode)) return std::unexpected(system_error_text(ESTALE));
  // Non-blocking, as one swapped in after the check is opened by name.
  const int open_flags = flags | O_NONBLOCK | O_CLOEXEC;
  const int fd = parent == nullptr ? ::open("/", open_flags)
                                   : ::openat(parent->fd(), leaf_name_of(path).c_str(), open_flags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(system_error_text(errno == ENXIO ? ESTALE : errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || static_cast<unsigned long>(status.st_dev) != pin->device() ||
      static_cast<unsigned long>(status.st_ino) != pin->inode()) {
    ::close(fd);
    return std::unexpected(system_error_text(ESTALE));
  }
  // Back to ordinary blocking I/O on the file that was pinned.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace morvane::file_access
