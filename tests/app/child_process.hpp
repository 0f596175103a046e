#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace morvane::app::testing {

// A started program with pipes on its standard input, output and error.
// Every wait is bounded; a program still running at the end is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    // A diagnostic line of a long history runs to hundreds of KB: a roomy
    // pipe takes it as a file would, without the program waiting on the reader.
    for (const int end : {out[0], err[0]}) (void)::fcntl(end, F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : env) {
        if (entry.starts_with(name + "=")) replaced = true;
      }
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~ChildProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text`; false when it did not come in time.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    pump_until([&] { return err_.find(text) != std::string::npos || (stdout_ < 0 && stderr_ < 0); }, timeout);
    return err_.find(text) != std::string::npos;
  }

  void write(std::string_view text) {
    while (!text.empty() && stdin_ >= 0) {
      const auto written = ::write(stdin_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Sends `signal` to the program while it runs.
  bool signal(int signal) const { return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0; }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output, or nothing when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    pump_until([this] { return out_.find('\n') != std::string::npos; }, timeout);
    const auto end = out_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = out_.substr(0, end);
    out_.erase(0, end + 1);
    return line;
  }

  // The exit status once both output streams have ended and the program
  // has exited; nothing when that did not happen in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pump_until([this] { return stdout_ < 0 && stderr_ < 0; }, timeout);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      ::usleep(5000);
    }
    return status_;
  }

  // What the program wrote so far that was not read as lines.
  const std::string& stdout_text() const { return out_; }
  const std::string& stderr_text() const { return err_; }

  // Reads what the program writes for up to `timeout`, so that a chatty
  // program never blocks on a full pipe while the test waits for something else.
  void drain_output(std::chrono::milliseconds timeout) {
    pump_until([] { return false; }, timeout);
  }

 private:
  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      if (stdout_ < 0 && stderr_ < 0) return;
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      drain(fds[0], stdout_, out_);
      drain(fds[1], stderr_, err_);
    }
  }

  static void drain(const pollfd& fd, int& handle, std::string& into) {
    if (handle < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[65536];
    const auto got = ::read(handle, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(handle);
      handle = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The program the end-to-end tests start, and how long they wait for one answer.
inline const std::string kProgram = MORVANE_BINARY_DIR "/src/morvane";
inline constexpr std::chrono::milliseconds kBound{20000};

// The environment of a headless program with its data under `home`, no
// display and the in-memory credential store.
inline std::vector<std::pair<std::string, std::string>> program_env(const std::filesystem::path& home) {
  return {{"XDG_DATA_HOME", home.string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}};
}

}  // namespace morvane::app::testing
