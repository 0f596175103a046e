#include "mcp/mcp_command_launch.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/own_environment.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

bool is_program_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Relative or empty PATH entries would run a file planted in the current
// folder: only absolute entries are searched.
std::string find_on_path(const std::string& command, std::string_view path) {
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (entry.starts_with('/')) {
      std::string candidate = std::string(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += command;
      if (is_program_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool is_sensitive_env_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* part : {"TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"})
    if (upper.find(part) != std::string::npos) return true;
  for (const char* prefix : {"OPENAI_", "ANTHROPIC_", "GITHUB_", "AWS_", "AZURE_", "GOOGLE_", "SSH_"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

McpCommandProcess::McpCommandProcess(pid_t pid, int in, int out, int err, std::string resolved_path)
    : pid_(pid), in_(in), out_(out), err_(err), resolved_path_(std::move(resolved_path)) {}

McpCommandProcess::~McpCommandProcess() {
  kill_tree();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int McpCommandProcess::release_stderr() {
  const int fd = err_;
  err_ = -1;
  return fd;
}

void McpCommandProcess::kill_tree() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  close_fd(in_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool McpCommandProcess::exited() {
  if (reaped_) return true;
  const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    ::kill(-pid_, SIGKILL);  // what it started goes with it
    return true;
  }
  return false;
}

std::expected<std::unique_ptr<McpCommandProcess>, std::string> spawn_mcp_command(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& variables, const std::filesystem::path& working_dir) {
  std::error_code made;
  std::filesystem::create_directories(working_dir, made);
  if (made) return std::unexpected(fmt::format(fmt::runtime(kWorkingDirFailed), working_dir.string(), made.message()));

  // Inherited names without the sensitive ones; configured ones replace an
  // inherited name of any letter case and always pass.
  std::vector<std::pair<std::string, std::string>> environment;
  for (const std::string& entry : environment_without_own_variables()) {
    const std::size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    if (is_sensitive_env_name(name)) continue;
    environment.emplace_back(std::move(name), entry.substr(equals + 1));
  }
  for (const auto& [name, value] : variables) {
    std::erase_if(environment, [&](const auto& e) { return ascii_lower(e.first) == ascii_lower(name); });
    environment.emplace_back(name, value);
  }
  std::string path_value;
  for (const auto& [name, value] : environment)
    if (ascii_lower(name) == "path") path_value = value;

  const std::string program = find_on_path(command, path_value);
  if (program.empty()) return std::unexpected(fmt::format(fmt::runtime(kCommandNotFound), command));

  // Everything the child needs is built before the fork.
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : environment)
    if (name.find('\0') == std::string::npos) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = working_dir.string();

  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, status{-1, -1};
  auto close_all = [&] {
    for (auto* p : {&in, &out, &err, &status})
      for (int& fd : *p) close_fd(fd);
  };
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0 || ::pipe2(status.data(), O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(fmt::format(fmt::runtime(kCommandNotStarted), command, program, system_error_text(error)));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(fmt::format(fmt::runtime(kCommandNotStarted), command, program, system_error_text(error)));
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::chdir(dir.c_str()) != 0) error = errno;
    if (error == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(child, child);  // either side may win the race
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(status[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close_fd(status[0]);
  auto process = std::make_unique<McpCommandProcess>(child, in[1], out[0], err[0], program);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    process->kill_tree();
    return std::unexpected(fmt::format(fmt::runtime(kCommandNotStarted), command, program, system_error_text(exec_error)));
  }
  return process;
}

}  // namespace morvane::mcp
