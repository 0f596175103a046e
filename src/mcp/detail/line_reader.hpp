#pragma once

#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <algorithm>
#include <string>
#include <unistd.h>

namespace morvane::mcp::detail {

// Reads lines (bytes up to and including the line feed) from a descriptor
// through one 8192-byte buffer. `max_line` stops a line from growing
// without bound: a longer line is handed back in parts.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; empty at the end of the stream; errno in `error`
  // (ETIMEDOUT when no byte came before `deadline`).
  std::string next(int& error, std::size_t max_line = std::string::npos,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    error = 0;
    std::string line;
    while (true) {
      if (at_ == end_) {
        if (deadline && !wait_readable(*deadline)) {
          error = ETIMEDOUT;
          return line;
        }
        ssize_t got;
        while ((got = ::read(fd_, buffer_, sizeof buffer_)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
          error = errno;
          return line;
        }
        if (got == 0) return line;
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      while (at_ < end_) {
        const char c = buffer_[at_++];
        line += c;
        if (c == '\n' || line.size() >= max_line) return line;
      }
    }
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace morvane::mcp::detail
