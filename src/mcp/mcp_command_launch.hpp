#pragma once

// A stdio MCP server started as a plain command: found on the absolute PATH
// entries only, the first process of a PID namespace of its own (through
// bubblewrap) that dies with the program.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/piped_child.hpp"
#include "utils/scoped_fd.hpp"

namespace morvane::mcp {

inline constexpr const char* kCommandNotFound =
    "Command '{}' was not found on PATH. Install it or add it to PATH, restart Morvane, and try again.";
inline constexpr const char* kWorkingDirFailed = "Failed to create MCP command working directory '{}': {}";
inline constexpr const char* kCommandNotStarted = "Command '{}' resolved to '{}' but could not be started: {}";

// Names of inherited variables a plain command must not see (keys, tokens).
bool is_sensitive_env_name(std::string_view name);

class McpCommandProcess {
 public:
  // Takes over the child's descriptors, its namespace pidfd and its helper.
  McpCommandProcess(const platform::PipedChild& child, std::string resolved_path);
  McpCommandProcess(const McpCommandProcess&) = delete;
  McpCommandProcess& operator=(const McpCommandProcess&) = delete;
  ~McpCommandProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  // Hands the error stream to its reader, which closes it.
  int release_stderr();
  const std::string& resolved_path() const { return resolved_path_; }

  // Kills the whole process tree, reaps the child and waits until every
  // process of its namespace has ended; harmless when ended.
  void kill_tree();
  // A handle that kills the tree from any thread without reaping it, so
  // that a reader blocked on the server's output sees the end.
  std::shared_ptr<const ScopedFd> killer() const { return killer_; }
  static void kill_through(const ScopedFd& killer);
  // True once the child has ended (reaped here).
  bool exited();

 private:
  pid_t pid_;
  int in_, out_, err_;
  std::string resolved_path_;
  std::shared_ptr<const ScopedFd> killer_;  // a pidfd of the child
  int namespace_pidfd_;
  pid_t helper_pid_;
  bool reaped_ = false;
};

// Starts `command` with `args`, the inherited environment without sensitive
// names plus `variables` (replacing inherited names whatever their case), in
// `working_dir` (created when missing).
std::expected<std::unique_ptr<McpCommandProcess>, std::string> spawn_mcp_command(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& variables, const std::filesystem::path& working_dir);

}  // namespace morvane::mcp
