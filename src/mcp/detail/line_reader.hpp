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
  // (ETIMEDOUT when no byte came before `deadline`, ECANCELED when `wake`
  // became readable first; the bytes of a part line read so far are kept).
  std::string next(int& error, std::size_t max_line = std::string::npos,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, int wake = -1) {
    error = 0;
    std::string line = std::move(partial_);
    partial_.clear();
    while (true) {
      if (at_ == end_) {
        if (deadline || wake >= 0) {
          if (const int waited = wait_readable(deadline, wake); waited != 0) {
            error = waited;
            if (waited == ECANCELED) partial_ = std::move(line);
            return waited == ECANCELED ? std::string() : line;
          }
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
  // 0 when the stream has something (or an error the read reports).
  int wait_readable(std::optional<std::chrono::steady_clock::time_point> deadline, int wake) {
    while (true) {
      long long slice = 60'000;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        slice = std::min<long long>(left.count(), slice);
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(slice));
      if (ready > 0 && wake >= 0 && (p[1].revents & POLLIN) != 0) return ECANCELED;
      if (ready > 0) return 0;
      if (ready < 0 && errno != EINTR) return 0;  // the read reports it
    }
  }

  int fd_;
  std::string partial_;
  char buffer_[8192];
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace morvane::mcp::detail
