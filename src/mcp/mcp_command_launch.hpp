#pragma once

// A stdio MCP server started as a plain command: a child in its own process
// group that dies with the program, found on the absolute PATH entries only.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morvane::mcp {

inline constexpr const char* kCommandNotFound =
    "Command '{}' was not found on PATH. Install it or add it to PATH, restart Morvane, and try again.";
inline constexpr const char* kWorkingDirFailed = "Failed to create MCP command working directory '{}': {}";
inline constexpr const char* kCommandNotStarted = "Command '{}' resolved to '{}' but could not be started: {}";

// Names of inherited variables a plain command must not see (keys, tokens).
bool is_sensitive_env_name(std::string_view name);

class McpCommandProcess {
 public:
  McpCommandProcess(pid_t pid, int in, int out, int err, std::string resolved_path);
  McpCommandProcess(const McpCommandProcess&) = delete;
  McpCommandProcess& operator=(const McpCommandProcess&) = delete;
  ~McpCommandProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  // Hands the error stream to its reader, which closes it.
  int release_stderr();
  const std::string& resolved_path() const { return resolved_path_; }

  // Kills the whole process group and reaps the child; harmless when ended.
  void kill_tree();
  // True once the child has ended (reaped here).
  bool exited();

 private:
  pid_t pid_;
  int in_, out_, err_;
  std::string resolved_path_;
  bool reaped_ = false;
};

// Starts `command` with `args`, the inherited environment without sensitive
// names plus `variables` (replacing inherited names whatever their case), in
// `working_dir` (created when missing).
std::expected<std::unique_ptr<McpCommandProcess>, std::string> spawn_mcp_command(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& variables, const std::filesystem::path& working_dir);

}  // namespace morvane::mcp
