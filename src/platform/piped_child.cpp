/*
 * Starts a program as a child process with piped standard streams, where output may go to a given
 * descriptor and errors to the null device instead. The descriptors are opened first; after the
 * fork the child rearranges them, applies its limits and execs. A separate status pipe carries an
 * errno back, and the parent waits on it before returning, so a failed limit, folder change or
 * exec becomes an error here. On success the caller gets the process id and the parent's pipe
 * ends.
 */
#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::platform {

std::expected<PipedChild, std::string> spawn_piped_child(const PipedSpawn& spawn) {
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_text = spawn.argv;
  // These pointers lead into argv_text, which must not change before the exec.
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spawn.environment;
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string dir = spawn.working_dir.value_or(std::string());

  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, status{-1, -1};
  auto close_all = [&] {
    for (auto* p : {&in, &out, &err, &status})
      for (int& fd : *p) close_fd(fd);
  };
  const bool to_fd = spawn.output_fd >= 0;
  // An output descriptor takes both streams and wins over discard_stderr. Its copies are numbered
  // from 3 up, so the later dup2 onto 1 or 2 makes a real copy, which lacks the close-on-exec
  // flag.
  const bool err_pipe_failed = to_fd                  ? (err[1] = ::fcntl(spawn.output_fd, F_DUPFD_CLOEXEC, 3)) < 0
                               : spawn.discard_stderr ? (err[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0
                                                      : ::pipe2(err.data(), O_CLOEXEC) != 0;
  const bool out_pipe_failed =
      to_fd ? (out[1] = ::fcntl(spawn.output_fd, F_DUPFD_CLOEXEC, 3)) < 0 : ::pipe2(out.data(), O_CLOEXEC) != 0;
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || out_pipe_failed || err_pipe_failed ||
      ::pipe2(status.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(system_error_text(error));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(system_error_text(error));
  }
  if (child == 0) {
    if (spawn.own_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after it is set; a changed parent id reveals
    // one that died before.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Descriptors other threads opened without O_CLOEXEC stay out.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // Must follow the call above, which marks descriptors from 3 up to close on exec.
    for (const int fd : spawn.inherited_fds) ::fcntl(fd, F_SETFD, 0);
    // The signal mask survives exec, so one inherited from the forking thread is cleared.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (spawn.data_limit_bytes) {
      const rlimit limit{static_cast<rlim_t>(*spawn.data_limit_bytes), static_cast<rlim_t>(*spawn.data_limit_bytes)};
      if (::setrlimit(RLIMIT_DATA, &limit) != 0) error = errno;
    }
    if (error == 0 && spawn.file_size_limit_bytes) {
      const rlimit limit{static_cast<rlim_t>(*spawn.file_size_limit_bytes),
                         static_cast<rlim_t>(*spawn.file_size_limit_bytes)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) error = errno;
    }
    if (error == 0 && spawn.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) error = errno;
    if (error == 0 && !dir.empty() && ::chdir(dir.c_str()) != 0) error = errno;
    if (error == 0) {
      ::execve(spawn.program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  // Either side may win the race; a session leader is made by the child alone
  // (setsid fails once the parent has made it a group leader).
  if (!spawn.own_session) ::setpgid(child, child);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // While the parent holds its own copy of this write end, the read below cannot meet end of file.
  close_fd(status[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(status[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close_fd(status[0]);
  // A successful exec closes the child's status end, so the read gives zero bytes; a whole int is
  // the errno of the step that failed.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(system_error_text(exec_error));
  }
  // With output_fd set both read ends are -1; with discard_stderr alone only the error one is.
  return PipedChild{child, in[1], out[0], err[0]};
}

}  // namespace morvane::platform
