#include "file_access/local_files/descriptor_chunks.hpp"

#include <unistd.h>

#include <algorithm>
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
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (got == 0) return {};
    auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!taken) return taken;
  }
}

std::expected<std::string, std::string> read_descriptor_prefix(int fd, std::size_t max_bytes,
                                                               std::size_t expected_bytes) {
  std::string bytes;
  // One byte past the expected size shows the end without another growth.
  if (expected_bytes > 0) bytes.resize(std::min(max_bytes, expected_bytes + 1));
  std::size_t done = 0;
  while (done < max_bytes) {
    // Grows as the bytes come, so a small file never costs the whole limit.
    if (done == bytes.size()) bytes.resize(std::min(max_bytes, std::max<std::size_t>(bytes.size() * 2, 64 * 1024)));
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace morvane::file_access
