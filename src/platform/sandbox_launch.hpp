#pragma once

// A program run under bubblewrap: private namespaces, a read-only root with
// a read-only /usr, exactly the binds asked for, a cleared environment, a
// seccomp filter that refuses new processes and shared memory that no limit
// would count, no new privileges, a data-size and a file-size limit, and
// one size-limited temporary folder. The sandbox dies with the thread that
// started it.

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
inline constexpr const char* kNoNamespaceReport = "bubblewrap reported no process";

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
  // A network namespace of its own with outbound access through the
  // network helper; without it the sandbox has no network at all.
  bool outbound_network = false;
  std::uint64_t data_limit_bytes = 0;  // RLIMIT_DATA and RLIMIT_FSIZE
  // /tmp, a tmpfs of this size, also shown at `private_temp` when given.
  std::uint64_t temp_limit_bytes = 0;
  std::string private_temp;
};

// A "command" server: the host's whole file system, environment and working
// folder as they are, but the first process of a PID namespace of its own,
// so that nothing it starts outlives it or the program.
struct ContainedCommand {
  std::string program;                   // absolute path
  std::vector<std::string> args;         // after the program
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  std::string working_dir;
};

std::vector<std::string> contained_command_options(const ContainedCommand& command);

// Starts bubblewrap over the command. Like `launch_sandbox`, the child's
// pid is bubblewrap's and its namespace pidfd is set.
std::expected<PipedChild, std::string> launch_contained_command(const ContainedCommand& command);

// The bubblewrap options (read from a descriptor, so that values such as
// secret variables never show in the process list) for a spec whose program,
// filter and resolver configuration descriptors have the given numbers.
std::vector<std::string> sandbox_options(const SandboxSpec& spec, int executable_fd, int seccomp_fd,
                                         int resolver_fd = -1);

// A memory file holding the filter: fork and vfork refused, clone only for
// threads, clone3 answered "not implemented" so that libc falls back to the
// filtered clone; memfd_create, System V shared memory and shared anonymous
// mappings refused, since none of them counts toward the data limit.
std::expected<int, std::string> sandbox_seccomp_filter();

// Starts bubblewrap over the spec. The child's pid is bubblewrap's, the
// leader of the process group that holds the whole sandbox; the sandbox runs
// in a PID namespace of its own whose first process the child's
// `namespace_pidfd` names: killing bubblewrap ends them all.
std::expected<PipedChild, std::string> launch_sandbox(const SandboxSpec& spec);

}  // namespace morvane::platform
