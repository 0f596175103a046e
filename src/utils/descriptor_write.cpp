/*
 * Loops over write(), since one call may take only part of the bytes.
 */
#include "utils/descriptor_write.hpp"

#include <unistd.h>

#include <cerrno>

#include "utils/system_error_text.hpp"

namespace morvane {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    // After a short write the next call resumes behind the accepted prefix.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace morvane
