/*
 * Finds a command on PATH, builds its environment, starts it through the platform's contained
 * launch and then owns the process until it is gone. spawn_mcp_command settles the environment
 * first, because the lookup uses the PATH the child will get. In McpCommandProcess, kill_tree,
 * exited and the destructor share reaped_, which makes sure the child is waited for once and its
 * pid is not waited for again. kill_through touches none of that state and works on a pidfd alone,
 * so another thread may call it meanwhile.
 */
#include "mcp/mcp_command_launch.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/sandbox_launch.hpp"
#include "utils/own_environment.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

// How long a stop waits for the last process of a namespace to end.
constexpr int kNamespaceEndMs = 5000;

// stat follows links, so a link to an executable regular file counts, while a folder with its x
// bit set does not.
bool is_program_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Relative or empty PATH entries would run a file planted in the current
// folder: only absolute entries are searched.
std::string find_on_path(const std::string& command, std::string_view path) {
  // For "/usr/bin::bin:/opt/x/" this tries "/usr/bin/" and "/opt/x/" followed by the command, and
  // skips the empty entry and "bin". The first match wins.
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

}  // namespace

// The words match anywhere and the prefixes at the start only, both in any letter case:
// "my_token_file" and "aws_region" are withheld, "MY_AWS_REGION" is not.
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

// The pidfd is opened before this class reaps the child, as the kernel may give the number to
// another process afterwards.
McpCommandProcess::McpCommandProcess(const platform::PipedChild& child, std::string resolved_path)
    : pid_(child.pid),
      in_(child.in),
      out_(child.out),
      err_(child.err),
      resolved_path_(std::move(resolved_path)),
      killer_(std::make_shared<const ScopedFd>(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)))),
      namespace_pidfd_(child.namespace_pidfd),
      helper_pid_(child.helper_pid) {}

void McpCommandProcess::kill_through(const ScopedFd& killer) {
  if (killer.valid()) (void)::syscall(SYS_pidfd_send_signal, killer.get(), SIGKILL, nullptr, 0);
}

McpCommandProcess::~McpCommandProcess() {
  kill_tree();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the reader;
// a second call returns -1.
int McpCommandProcess::release_stderr() {
  const int fd = err_;
  err_ = -1;
  return fd;
}

void McpCommandProcess::kill_tree() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    close_fd(in_);
    // A signal handler can interrupt the wait; without the retry the child would stay behind as a
    // zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // bubblewrap's death takes the namespace's first process with it, and
  // that one every other process of the namespace; its pidfd turns readable
  // once all of them are gone.
  if (namespace_pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, namespace_pidfd_, SIGKILL, nullptr, 0);
    pollfd gone{namespace_pidfd_, POLLIN, 0};
    // Only an interrupted poll is repeated. A timeout returns 0 and lets the stop go on after 5
    // seconds, even if a process is still there.
    while (::poll(&gone, 1, kNamespaceEndMs) < 0 && errno == EINTR) {
    }
    close_fd(namespace_pidfd_);
  }
  // The network helper serves nothing once the namespace is gone.
  if (helper_pid_ > 0) {
    ::kill(helper_pid_, SIGKILL);
    while (::waitpid(helper_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper_pid_ = -1;
  }
}

bool McpCommandProcess::exited() {
  if (reaped_) return true;
  // WNOHANG makes this return 0 at once while the child still runs.
  const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    ::kill(-pid_, SIGKILL);  // what it started goes with it
    // With reaped_ already set, kill_tree skips the child and ends the namespace and the helper.
    kill_tree();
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
    // Splits at the first "=", so "A=b=c" becomes name "A" with value "b=c".
    std::string name = entry.substr(0, equals);
    if (is_sensitive_env_name(name)) continue;
    environment.emplace_back(std::move(name), entry.substr(equals + 1));
  }
  for (const auto& [name, value] : variables) {
    // This also settles configured names that differ in case only: the map yields "PATH" before
    // "Path", so "Path" removes the other and stays.
    std::erase_if(environment, [&](const auto& e) { return ascii_lower(e.first) == ascii_lower(name); });
    environment.emplace_back(name, value);
  }
  std::string path_value;
  for (const auto& [name, value] : environment)
    if (ascii_lower(name) == "path") path_value = value;

  const std::string program = find_on_path(command, path_value);
  if (program.empty()) return std::unexpected(fmt::format(fmt::runtime(kCommandNotFound), command));

  std::vector<std::string> env_lines;
  // A program receives its environment as NUL-terminated strings; a name with a NUL in it would be
  // cut before its "=", so such an entry is left out.
  for (const auto& [name, value] : environment)
    if (name.find('\0') == std::string::npos) env_lines.push_back(name + "=" + value);
  auto child = platform::launch_contained_command(
      {.program = program, .args = args, .environment = std::move(env_lines), .working_dir = working_dir.string()});
  if (!child) return std::unexpected(fmt::format(fmt::runtime(kCommandNotStarted), command, program, child.error()));
  return std::make_unique<McpCommandProcess>(*child, program);
}

}  // namespace morvane::mcp
