#pragma once

// A program run under bubblewrap: private namespaces, a read-only /usr,
// exactly the binds asked for, a cleared environment, a seccomp filter that
// refuses new processes, no new privileges and a data-size limit. The
// sandbox dies with the thread that started it.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/piped_child.hpp"

namespace morvane::platform {

inline constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";
inline constexpr const char* kBubblewrapMissing = "bubblewrap is not installed ({})";
inline constexpr const char* kSeccompFailed = "Could not build the sandbox's seccomp filter: {}";
inline constexpr const char* kSandboxSetupFailed = "Could not prepare the sandbox: {}";
inline constexpr const char* kSandboxStartFailed = "Could not start the sandbox: {}";

// A host path shown at the same path inside.
struct SandboxBind {
  std::string path;
  bool writable = false;
};

struct SandboxSpec {
  // An O_PATH descriptor of the program file, bound read-only; or, with
  // `executable_is_data`, a descriptor whose bytes are copied into the
  // sandbox as a read-only 0555 file (a sealed copy that cannot change).
  int executable_fd = -1;
  bool executable_is_data = false;
  std::string executable_target;  // where the program appears inside
  std::vector<std::string> args;  // after the program
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment, in order
  std::vector<SandboxBind> binds;  // after the system folders, /tmp and the program
  std::string working_dir;
  bool share_network = false;
  std::uint64_t data_limit_bytes = 0;
};

// The bubblewrap options (read from a descriptor, so that values such as
// secret variables never show in the process list) for a spec whose program
// and filter descriptors have the given numbers.
std::vector<std::string> sandbox_options(const SandboxSpec& spec, int executable_fd, int seccomp_fd);

// A memory file holding the filter: fork and vfork refused, clone only for
// threads, clone3 answered "not implemented" so that libc falls back to the
// filtered clone.
std::expected<int, std::string> sandbox_seccomp_filter();

// Starts bubblewrap over the spec. The child's pid is bubblewrap's, the
// leader of the process group that holds the whole sandbox: killing that
// group ends it.
std::expected<PipedChild, std::string> launch_sandbox(const SandboxSpec& spec);

}  // namespace morvane::platform
