#pragma once

// A child program with its three standard streams on pipes (or standard
// error discarded), in its own process group, killed when the thread that started it ends. Callers that
// need the parent-death signal to follow the program start it from a
// long-lived thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morvane::platform {

struct PipedSpawn {
  std::string program;                    // absolute path
  std::vector<std::string> argv;          // argv[0] included
  std::vector<std::string> environment;   // "NAME=value", the whole environment
  std::optional<std::string> working_dir;
  std::vector<int> inherited_fds;         // kept open across exec at their numbers
  std::optional<std::uint64_t> data_limit_bytes;  // RLIMIT_DATA
  std::optional<std::uint64_t> file_size_limit_bytes;  // RLIMIT_FSIZE
  bool no_new_privileges = false;
  bool own_session = false;     // setsid instead of a process group in this session
  bool discard_stderr = false;  // standard error to /dev/null: no pipe to drain
  // Standard output and error both to this descriptor instead of pipes.
  int output_fd = -1;
};

struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // write end
  int out = -1;  // read end; none with output_fd
  int err = -1;  // read end; none with discard_stderr or output_fd
  // A pidfd of the first process of the child's own PID namespace, when it
  // has one (bubblewrap's): once that process has ended, so has every
  // process in the namespace.
  int namespace_pidfd = -1;
  // A helper that serves the child (its sandbox's network) and ends with it.
  pid_t helper_pid = -1;
};

// The system's text of the failure (pipes, fork, chdir or exec). On failure
// no child is left.
std::expected<PipedChild, std::string> spawn_piped_child(const PipedSpawn& spawn);

}  // namespace morvane::platform
