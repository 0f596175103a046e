/*
 * Runs a child under resource limits and gathers what it writes to its pipes, whether the child is
 * another program or a fork of this process calling a function. The child sets its own limits
 * before it does any work, while the parent closes its write ends, reads until end of file or a
 * limit, then reaps the child. The parent has to drop its write ends first, since a pipe reports
 * its end only when no writer is left. Each result is checked for a crash before its exit status
 * is read.
 */
#include "platform/limited_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace morvane::platform {

namespace {

// Error text past this size is still read but dropped, so a talkative child does not block on a
// full pipe.
constexpr std::size_t kStandardErrorCap = 64 * 1024;

// Called in the child only. The limits survive execve, and a file size of 0 stops regular files
// from growing while writes to pipes go on.
void apply_limits(const ProcessLimits& limits) {
  const auto set = [](int resource, std::uint64_t value) {
    // Soft and hard limit are equal, so an unprivileged child cannot raise its own limit again.
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    ::setrlimit(resource, &limit);
  };
  set(RLIMIT_CPU, limits.cpu_seconds);
  set(RLIMIT_DATA, limits.memory_bytes);
  set(RLIMIT_CORE, 0);
  set(RLIMIT_FSIZE, 0);
}

// There is no destructor: each early return has to close the ends itself, and -1 marks an end that
// is not open.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the started program; the dup2 copies on 1 and 2
    // do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_all() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

LimitedRunFailure start_failure(std::string_view what) {
  return {false, std::string(what) + ": " + std::strerror(errno)};
}

// Reads both pipes until they close, the output cap is passed or the wall
// time is up; then reaps the child. Closes the read ends.
struct Collected {
  std::string output;
  std::string error;
  // Set for the wall clock and the output cap; a child ended by its CPU limit shows up as a signal
  // in `status` instead.
  bool over_limit = false;
  int status = 0;
};

// An `err_fd` of -1 means there is no error pipe: poll skips negative descriptors, and only one
// pipe is waited for.
Collected collect(pid_t child, int out_fd, int err_fd, const ProcessLimits& limits) {
  Collected result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall_seconds);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = err_fd >= 0 ? 2 : 1;
  if (err_fd < 0) fds[1].fd = -1;
  char buffer[65536];
  while (open_count > 0) {
    // Worked out anew each round, so a child that trickles output cannot push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.over_limit = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up alone must reach the read that
      // returns 0 and closes the entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::string& sink = i == 0 ? result.output : result.error;
      if (i == 1) {
        // With 65000 bytes kept and 4096 read, 536 more are taken. The inner min keeps the
        // subtraction from wrapping below zero.
        sink.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kStandardErrorCap - std::min(kStandardErrorCap, sink.size())));
      } else {
        sink.append(buffer, static_cast<std::size_t>(n));
        if (sink.size() > limits.output_bytes) result.over_limit = true;
      }
    }
    if (result.over_limit) break;
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // The kill comes before the wait, which would otherwise block on a child that is still running.
  if (result.over_limit) ::kill(child, SIGKILL);
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The limit is tested first because a child killed for it also carries a signal in its status.
LimitedRunFailure crashed_failure(const Collected& collected) {
  if (collected.over_limit) return {true, "stopped at a limit"};
  return {true, "ended by signal " + std::to_string(WTERMSIG(collected.status))};
}

bool crashed(const Collected& collected) { return collected.over_limit || WIFSIGNALED(collected.status); }

// What the spawned child does before it becomes the program.
struct SpawnPlan {
  // The pointers are borrowed from the caller, whose thread stands still until the child execs or
  // exits.
  const char* program;
  char* const* args;
  char* const* environment;
  int out_fd;
  int err_fd;
  const ProcessLimits* limits;
  sigset_t parent_mask{};
};

int spawned_child(void* data) {
  const SpawnPlan& plan = *static_cast<const SpawnPlan*>(data);
  // The parent's handlers live in its memory, which the child shares until
  // the exec: none may run here, and the program starts with the defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    // Ignored signals are left ignored, also across the exec. The clone does not share the handler
    // table, so the parent keeps its handlers.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL) {
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  ::dup2(plan.out_fd, STDOUT_FILENO);
  ::dup2(plan.err_fd, STDERR_FILENO);
  apply_limits(*plan.limits);
  ::execve(plan.program, plan.args, plan.environment);
  ::_exit(127);
}

// Starts the child as posix_spawn does, sharing the parent's memory until
// it execs: a fork of a large program copies its page tables and makes every
// later write of the parent fault, which cost more than a short converter
// run itself. Signals stay blocked until the child has reset its handlers.
pid_t spawn(SpawnPlan plan) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  std::vector<char> stack(kStackBytes);
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
  // The child gets the high end of the buffer because the stack grows downwards. CLONE_VFORK
  // suspends the calling thread until the exec or exit, which keeps `stack` and `plan` alive.
  const pid_t child = ::clone(spawned_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  errno = saved;
  return child;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.starts_with('/')) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/bin:/bin";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    // Relative and empty entries are passed over: of "bin::/usr/bin" only /usr/bin is tried.
    if (!entry.starts_with('/')) continue;
    std::string candidate = std::string(entry) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::expected<ProgramOutput, LimitedRunFailure> run_limited_program(const std::vector<std::string>& argv,
                                                                    const ProcessLimits& limits) {
  if (argv.empty()) return std::unexpected(LimitedRunFailure{false, "no program given"});
  const std::string program = find_program(argv.front());
  if (program.empty()) return std::unexpected(LimitedRunFailure{false, "program '" + argv.front() + "' is not installed"});
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char path_entry[] = "PATH=/usr/bin:/bin";
  char lang_entry[] = "LANG=C.UTF-8";
  char* environment[] = {path_entry, lang_entry, nullptr};
  Pipe out, err;
  if (!out.open()) return std::unexpected(start_failure("pipe"));
  if (!err.open()) {
    out.close_all();
    return std::unexpected(start_failure("pipe"));
  }
  const SpawnPlan plan{program.c_str(), args.data(), environment, out.write, err.write, &limits};
  const pid_t child = spawn(plan);
  if (child < 0) {
    out.close_all();
    err.close_all();
    return std::unexpected(start_failure("clone"));
  }
  ::close(out.write);
  ::close(err.write);
  Collected collected = collect(child, out.read, err.read, limits);
  if (crashed(collected)) return std::unexpected(crashed_failure(collected));
  // A failed execve also ends here, as exit status 127.
  return ProgramOutput{WEXITSTATUS(collected.status), std::move(collected.output), std::move(collected.error)};
}

std::expected<std::string, LimitedRunFailure> run_limited_child(const std::function<std::string()>& body,
                                                                const ProcessLimits& limits) {
  Pipe out;
  if (!out.open()) return std::unexpected(start_failure("pipe"));
  const pid_t child = ::fork();
  if (child < 0) {
    out.close_all();
    return std::unexpected(start_failure("fork"));
  }
  if (child == 0) {
    ::close(out.read);
    apply_limits(limits);
    int status = 0;
    try {
      // An exception from `body` ends in abort, so the parent sees a signal and reports a crash.
      const std::string result = body();
      std::string_view rest = result;
      while (!rest.empty()) {
        // A pipe may take only part of the text, so the loop drops what was written and offers the
        // rest.
        const ssize_t n = ::write(out.write, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          status = 1;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    } catch (...) {
      ::abort();
    }
    ::_exit(status);
  }
  ::close(out.write);
  Collected collected = collect(child, out.read, -1, limits);
  if (crashed(collected)) return std::unexpected(crashed_failure(collected));
  if (WEXITSTATUS(collected.status) != 0) {
    return std::unexpected(LimitedRunFailure{false, "helper exited with status " + std::to_string(WEXITSTATUS(collected.status))});
  }
  return std::move(collected.output);
}

}  // namespace morvane::platform
