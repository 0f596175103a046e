#pragma once

// An X server of the test's own (Xvfb on a display it picks itself), for the
// tests that open the real window. One per test program: the toolkit keeps
// its connection to the display until the program ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::testing {

inline std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test program, whatever way it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (::poll(&wait, 1, 200) <= 0) continue;
      char buffer[16];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The display of the program's one private X server; empty when Xvfb is
// missing or did not report one.
inline const std::string& private_display() {
  static const std::string display = [] {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) return std::string();
    static PrivateXServer server(*xvfb);
    return server.display();
  }();
  return display;
}

// What a window under the private server needs: X11 only, no accessibility
// bus, no compositing, and (as root) no web process sandbox.
inline std::vector<std::pair<std::string, std::string>> window_environment(const std::string& display) {
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                          {"WAYLAND_DISPLAY", ""},
                                                          {"GDK_BACKEND", "x11"},
                                                          {"NO_AT_BRIDGE", "1"},
                                                          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  return env;
}

}  // namespace morvane::testing
