#include "documents/office/libreoffice/office_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "file_access/access_root.hpp"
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

// What LibreOffice, Python and a shell need to run: programs, libraries,
// fonts, dictionaries and their configuration. Nothing of anybody's files:
// a document's linked graphic or external reference finds no file to load.
constexpr std::array<std::string_view, 18> kSystemPaths = {
    "/usr/bin",           "/usr/lib",            "/usr/lib64",           "/usr/share/fonts",
    "/usr/share/fontconfig", "/usr/share/libreoffice", "/usr/share/hunspell", "/usr/share/hyphen",
    "/usr/share/mythes",  "/usr/share/liblangtag", "/usr/share/zoneinfo", "/etc/fonts",
    "/etc/libreoffice",   "/etc/ld.so.cache",    "/etc/localtime",       "/var/cache/fontconfig",
    "/usr/share/poppler", "/usr/share/icu"};

// A path inside one of the system folders is there already. Binding it again
// is not only idle: where the bound folder holds it as a symlink (Debian's
// /usr/bin/python3), bubblewrap from 0.11 on refuses the whole sandbox.
bool inside_system_path(const std::filesystem::path& path) {
  const std::string plain = path.lexically_normal().string();
  return std::ranges::any_of(kSystemPaths,
                             [&](std::string_view system) { return file_access::is_path_under(plain, system); });
}

std::vector<std::string> sandbox_argv(const OfficeProcessCall& call) {
  std::vector<std::string> argv = {std::string(kSandbox), "--tmpfs", "/", "--dev", "/dev", "--proc", "/proc",
                                   "--tmpfs", "/tmp"};
  for (const auto& [link, target] : {std::pair{"/bin", "usr/bin"}, std::pair{"/sbin", "usr/sbin"},
                                     std::pair{"/lib", "usr/lib"}, std::pair{"/lib64", "usr/lib64"}}) {
    argv.insert(argv.end(), {"--symlink", target, link});
  }
  for (const auto path : kSystemPaths) argv.insert(argv.end(), {"--ro-bind-try", std::string(path), std::string(path)});
  if (!call.command.empty() && !inside_system_path(call.command.front())) {
    argv.insert(argv.end(), {"--ro-bind-try", call.command.front(), call.command.front()});
  }
  // Each by its own name: the source file alone, never its folder.
  for (const auto& path : call.readable) {
    if (!inside_system_path(path)) argv.insert(argv.end(), {"--ro-bind-try", path.string(), path.string()});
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

// The helper's own processes, in the sandbox's process namespace, can die
// after bubblewrap itself: the call returns once none of the group is left,
// which under load takes a moment after the kill. The probe sends no signal.
void end_group(pid_t child) {
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((::kill(-child, 0) == 0 || errno == EPERM) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
