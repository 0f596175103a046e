#pragma once

// Reading other processes' /proc files while they may end at any moment: a
// process that exits between the listing and the read has files that fail
// with ESRCH, which a stream turns into an exception. Such a process simply
// reads as empty here.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace morvane::testing {

// The whole file, or what was read before it failed; empty if it cannot be opened.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The ids of the processes listed in /proc at the time of the call.
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return ids;
}

// A listed process's file by name ("cmdline", "environ", "stat").
inline std::string read_proc_file(pid_t pid, const char* name) {
  return read_proc_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
}

}  // namespace morvane::testing
