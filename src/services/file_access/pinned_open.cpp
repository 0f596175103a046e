/*
 * Opens a pinned file relative to its parent's descriptor and accepts it only if device and inode
 * equal the pinned ones.
 */
#include "services/file_access/pinned_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/file_access/pinned_outputs.hpp"

namespace morvane::file_access {

std::expected<int, std::string> open_pinned_file_read(const PinnedPaths& pins, const std::string& path) {
  const PathPin* pin = pins.find(path);
  const PathPin* parent = pinned_parent(pins, path);
  // A path without its own pin or a pinned parent is reported as not existing.
  if (pin == nullptr || parent == nullptr) return std::unexpected(std::system_category().message(ENOENT));
  auto chain = check_pinned_chain(pins, path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // O_NOFOLLOW makes the open fail if the leaf is a symbolic link.
  const int fd = ::openat(parent->fd(), leaf_name_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  struct stat status {};
  // The check uses the opened descriptor, not the name, so a file swapped in under the same name
  // gives ESTALE.
  if (::fstat(fd, &status) != 0 || static_cast<unsigned long>(status.st_dev) != pin->device() ||
      static_cast<unsigned long>(status.st_ino) != pin->inode()) {
    ::close(fd);
    return std::unexpected(std::system_category().message(ESTALE));
  }
  return fd;
}

}  // namespace morvane::file_access
