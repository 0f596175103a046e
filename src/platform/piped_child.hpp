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
  bool no_new_privileges = false;
  bool own_session = false;     // setsid instead of a process group in this session
  bool discard_stderr = false;  // standard error to /dev/null: no pipe to drain
};

struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // write end
  int out = -1;  // read end
  int err = -1;  // read end; none with discard_stderr
};

// The system's text of the failure (pipes, fork, chdir or exec). On failure
// no child is left.
std::expected<PipedChild, std::string> spawn_piped_child(const PipedSpawn& spawn);

}  // namespace morvane::platform
