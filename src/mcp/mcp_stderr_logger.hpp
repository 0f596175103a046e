#pragma once

// Copies a stdio server's error output, line by line, into the diagnostic
// log until the stream ends, falling silent once it passes its byte cap.

#include <cstdint>
#include <string>

namespace morvane::mcp {

inline constexpr const char* kStderrLine = "stderr {}: {}";
inline constexpr const char* kStderrSuppressed = "stderr {}: output exceeded {} bytes; suppressing further stderr logs";
inline constexpr const char* kStderrReadError = "stderr read error for {}: {}";

// The body of the logger thread; takes over `fd` and closes it at the end.
void mcp_stderr_logger(int fd, std::string server_name, std::uint64_t max_bytes);

// Starts the logger on a detached thread.
void spawn_stderr_logger(int fd, std::string server_name, std::uint64_t max_bytes);

}  // namespace morvane::mcp
