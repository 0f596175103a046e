/*
 * Reads a descriptor from its current position to the end and hands the bytes to a callback in
 * pieces of at most 64 KiB.
 */
#include "services/file_access/local_files/descriptor_chunks.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "utils/system_error_text.hpp"

namespace morvane::file_access {

std::expected<void, std::string> read_descriptor_chunks(
    int fd, const std::function<std::expected<void, std::string>(std::string_view)>& take) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (got == 0) return {};
    // The view points into the reused buffer, so the callback must copy whatever it wants to keep.
    auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!taken) return taken;
  }
}

}  // namespace morvane::file_access
