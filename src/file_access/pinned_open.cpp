#include "file_access/pinned_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_access/pinned_outputs.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::file_access {

std::expected<int, std::string> open_pinned_file_read(const PinnedPaths& pins, const std::string& path) {
  return open_pinned_path(pins, path, O_RDONLY | O_NOCTTY);
}

std::expected<int, std::string> open_pinned_path(const PinnedPaths& pins, const std::string& path, int flags) {
  const PathPin* pin = pins.find(path);
  if (pin == nullptr) return std::unexpected(system_error_text(ENOENT));
  const PathPin* parent = pinned_parent(pins, path);
  auto chain = check_pinned_chain(pins, path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const int fd = parent == nullptr ? ::open("/", flags | O_CLOEXEC)
                                   : ::openat(parent->fd(), leaf_name_of(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || static_cast<unsigned long>(status.st_dev) != pin->device() ||
      static_cast<unsigned long>(status.st_ino) != pin->inode()) {
    ::close(fd);
    return std::unexpected(system_error_text(ESTALE));
  }
  return fd;
}

}  // namespace morvane::file_access
