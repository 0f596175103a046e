#include "documents/office/libreoffice/office_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "documents/office/libreoffice/office_automation_texts.hpp"

namespace morvane::documents {

namespace {

constexpr std::string_view kSandbox = "/usr/bin/bwrap";
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> sandbox_argv(const OfficeProcessCall& call) {
  std::vector<std::string> argv = {std::string(kSandbox), "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                   "--tmpfs", "/tmp"};
  // The system's /tmp is replaced (LibreOffice keeps its pipe there), so what
  // the call reads or writes is bound back by name.
  if (!call.command.empty()) argv.insert(argv.end(), {"--ro-bind-try", call.command.front(), call.command.front()});
  for (const auto& path : call.readable) {
    argv.insert(argv.end(), {"--ro-bind-try", path.string(), path.string()});
  }
  for (const auto& folder : call.writable) {
    argv.insert(argv.end(), {"--bind", folder.string(), folder.string()});
  }
  // No formula, link or document can reach the network from inside.
  argv.insert(argv.end(), {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--die-with-parent"});
  if (!call.writable.empty()) argv.insert(argv.end(), {"--chdir", call.writable.front().string()});
  argv.push_back("--");
  argv.insert(argv.end(), call.command.begin(), call.command.end());
  return argv;
}

std::string failure(int error) { return fmt::format(fmt::runtime(kOfficeHelperStartFailed), std::strerror(error)); }

void end_group(pid_t child) {
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<std::optional<std::string>, std::string> run_office_process(const OfficeProcessCall& call) {
  const auto argv_text = sandbox_argv(call);
  std::vector<char*> argv;
  for (const auto& part : argv_text) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const std::string home = call.writable.empty() ? std::string("/tmp") : call.writable.front().string();
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8", "TMPDIR=/tmp"};
  std::vector<char*> envp;
  for (const auto& part : env_text) envp.push_back(const_cast<char*>(part.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(failure(errno));
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(failure(errno));
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(failure(errno));
  Fd report_read(report[0]), report_write(report[1]);
  Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(failure(errno));
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_read.fd, 0);
    ::dup2(out_write.fd, 1);
    if (null_fd.fd >= 0) ::dup2(null_fd.fd, 2);
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report_write.fd, &error, sizeof error);
    ::_exit(127);
  }
  in_read.reset();
  out_write.reset();
  report_write.reset();
  null_fd.reset();
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    end_group(child);
    return std::unexpected(failure(exec_error));
  }

  std::string request = call.request + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(in_write.fd, request.data() + sent, request.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  in_write.reset();

  const auto end = std::chrono::steady_clock::now() + call.deadline;
  std::string answer;
  std::optional<std::string> line;
  char buffer[65536];
  while (!line) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{out_read.fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // ended without answering
    answer.append(buffer, static_cast<std::size_t>(n));
    if (auto newline = answer.find('\n'); newline != std::string::npos) {
      line = answer.substr(0, newline);
    } else if (answer.size() > kMaxAnswerBytes) {
      break;
    }
  }
  end_group(child);
  return line;
}

}  // namespace morvane::documents
