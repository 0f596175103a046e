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
  std::size_t room = expected_bytes > 0 ? std::min(max_bytes, expected_bytes + 1) : 0;
  int error = 0;
  bool ended = false;
  while (!ended && bytes.size() < max_bytes) {
    // Grows as the bytes come, so a small file never costs the whole limit;
    // the room is never zero-filled ahead of the read.
    if (bytes.size() == room) room = std::min(max_bytes, std::max<std::size_t>(room * 2, 64 * 1024));
    const std::size_t have = bytes.size();
    // Bounded by `room`, not by the size handed in: g++ 12's library hands
    // in the grown capacity, which may pass the limit.
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      std::size_t done = have;
      for (;;) {
        const ssize_t got = ::read(fd, data + done, room - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) ended = true;
        if (got > 0) done += static_cast<std::size_t>(got);
        return done;
      }
    });
    if (error != 0) return std::unexpected(system_error_text(error));
  }
  return bytes;
}

}  // namespace morvane::file_access
