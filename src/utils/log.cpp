/*
 * Builds the complete line in memory, then writes and flushes it under one process-wide mutex, so
 * the lock covers nothing but the output.
 */
#include "utils/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace morvane {

namespace {
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void log_line(std::string_view target, std::string_view message) noexcept {
  try {
    std::string line;
    // The 4 extra bytes are "[", "] " and the newline.
    line.reserve(target.size() + message.size() + 4);
    line.append("[").append(target).append("] ").append(message).append("\n");
    std::lock_guard guard(stderr_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Diagnostics must never take the caller down.
  }
}

}  // namespace morvane
