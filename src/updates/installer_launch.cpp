#include "updates/installer_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "utils/own_environment.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::updates {

namespace {

[[noreturn]] void report_and_end(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only. Any
// failure is reported through `report` and ends the child.
[[noreturn]] void become_installer(int installer_fd, int report, char* const* argv, char* const* envp) {
  // What this program ignores or blocks for itself is not the installer's.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Not a member of this program's session: it must outlive its end.
  if (::setsid() < 0) report_and_end(report, errno);
  // In the headless shell standard input and output carry the JSON stream.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_end(report, errno);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) report_and_end(report, errno);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  // A descriptor left open by a library (the database lock above all) must
  // not live on in the installer; best effort on kernels without it.
  (void)::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execveat(installer_fd, "", argv, envp, AT_EMPTY_PATH);
  report_and_end(report, errno);
}

}  // namespace

std::expected<void, std::string> start_installer(int installer_fd, const std::string& program_name) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> arguments{program_name};
  for (auto argument : kInstallerArguments) arguments.emplace_back(argument);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_without_own_variables();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Closed by a successful exec: the parent then reads nothing.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  ScopedFd read_end(ends[0]);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(ends[1]);
    return std::unexpected(system_error_text(error));
  }
  if (child == 0) become_installer(installer_fd, ends[1], argv.data(), envp.data());
  ::close(ends[1]);

  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(read_end.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return {};
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(system_error_text(got == sizeof exec_error ? exec_error : EIO));
}

}  // namespace morvane::updates
