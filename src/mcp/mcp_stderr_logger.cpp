/*
 * Reads a server's error stream line by line on a detached thread and logs what fits in the byte
 * cap. Past the cap it logs one notice and keeps reading, so the server never blocks on a full
 * pipe. End of stream, a read error or invalid UTF-8 ends the loop, and the descriptor is then
 * closed.
 */
#include "mcp/mcp_stderr_logger.hpp"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "mcp/detail/line_reader.hpp"
#include "utils/log.hpp"
#include "utils/saturating.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::mcp {
namespace {

constexpr std::size_t kDrainBytes = 65536;

}  // namespace


void mcp_stderr_logger(int fd, std::string server_name, std::uint64_t max_bytes) {
  detail::LineReader reader(fd);
  std::uint64_t total = 0;
  bool suppressed = false;
  while (true) {
    // A line is read no further than the rest of the allowance; past it the
    // output is drained a buffer at a time and counted, never held.
    const std::uint64_t allowance = max_bytes - std::min(max_bytes, total);
    // With a cap of 100 and 40 bytes already read, up to 61 are asked for: the extra byte is what
    // lets the total reach 101 and pass the cap.
    const std::size_t most = allowance == 0 ? kDrainBytes : static_cast<std::size_t>(std::min<std::uint64_t>(allowance, 1ull << 40)) + 1;
    int error = 0;
    const std::string line = reader.next(error, most);
    if (error != 0) {
      log_line("mcp", fmt::format(fmt::runtime(kStderrReadError), server_name, system_error_text(error)));
      break;
    }
    if (line.empty()) break;
    total = saturating_add(total, static_cast<std::uint64_t>(line.size()));
    if (total > max_bytes) {
      if (!suppressed) log_line("mcp", fmt::format(fmt::runtime(kStderrSuppressed), server_name, max_bytes));
      suppressed = true;
      continue;
    }
    if (!validate_utf8(line)) {
      log_line("mcp", fmt::format(fmt::runtime(kStderrReadError), server_name, "stream did not contain valid UTF-8"));
      break;
    }
    const std::string_view text = trim_unicode_whitespace(line);
    if (!text.empty()) log_line("mcp", fmt::format(fmt::runtime(kStderrLine), server_name, text));
  }
  ::close(fd);
}

void spawn_stderr_logger(int fd, std::string server_name, std::uint64_t max_bytes) {
  // The closure is mutable so that its name can be moved on instead of copied.
  std::thread([fd, name = std::move(server_name), max_bytes]() mutable {
    mcp_stderr_logger(fd, std::move(name), max_bytes);
  }).detach();
}

}  // namespace morvane::mcp
