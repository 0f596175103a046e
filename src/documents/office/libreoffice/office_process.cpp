#include "documents/office/libreoffice/office_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "platform/piped_child.hpp"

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

void end_group(pid_t child) {
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<std::optional<std::string>, std::string> run_office_process(const OfficeProcessCall& call) {
  const auto argv_text = sandbox_argv(call);
  const std::string home = call.writable.empty() ? std::string("/tmp") : call.writable.front().string();
  // Its own session and group, killed with this thread; standard error is
  // LibreOffice's chatter, which nobody reads.
  auto started = platform::spawn_piped_child({.program = argv_text.front(),
                                              .argv = argv_text,
                                              .environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8",
                                                              "TMPDIR=/tmp"},
                                              .own_session = true,
                                              .discard_stderr = true});
  if (!started) return std::unexpected(fmt::format(fmt::runtime(kOfficeHelperStartFailed), started.error()));
  const pid_t child = started->pid;
  Fd in_write(started->in), out_read(started->out);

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
  const auto cancelled = [&] { return call.cancel && call.cancel->is_cancelled(); };
  while (!line && !cancelled()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{out_read.fd, POLLIN, 0};
    // Short slices: a stop is seen within a tenth of a second.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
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
  if (!line && cancelled()) return std::unexpected(std::string(kOfficeCallCancelled));
  return line;
}

}  // namespace morvane::documents
