#pragma once

// An "executable" stdio server started in its sandbox: its folder under the
// data folder's "mcp", its program, the workspace when allowed and exactly
// the grants of its current policy, nothing kept from an earlier launch.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/mcp_command_launch.hpp"
#include "mcp/mcp_sandbox_policy.hpp"

namespace morvane::mcp {

inline constexpr const char* kSandboxRootFailed = "Failed to create MCP sandbox root '{}': {}";
inline constexpr const char* kSandboxTempFailed = "Failed to create MCP sandbox temp folder '{}': {}";
inline constexpr const char* kSandboxBinFailed = "Failed to create MCP sandbox bin folder '{}': {}";
inline constexpr const char* kExecutableUnresolved = "MCP executable '{}' could not be resolved for sandboxing: {}";
inline constexpr const char* kExecutableNotFile = "MCP executable '{}' is not a file";
inline constexpr const char* kExecutableNoName = "MCP executable '{}' has no file name";
inline constexpr const char* kWorkspaceFolderFailed = "Failed to create app workspace folder '{}': {}";
inline constexpr const char* kGrantMissing = "MCP sandbox grant path '{}' does not exist";
inline constexpr const char* kGrantNotFile = "MCP sandbox grant '{}' is not a file";
inline constexpr const char* kGrantNotFolder = "MCP sandbox grant '{}' is not a folder";
inline constexpr const char* kGrantNotAbsolute = "MCP sandbox grant path '{}' must be absolute";
inline constexpr const char* kSandboxPath = "/usr/local/bin:/usr/bin:/bin";

struct SandboxLaunchRequest {
  McpSandboxPolicy policy;
  std::string server_id;
  std::string server_name;
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path sandbox_root;      // the runtime's "mcp" folder joined with the id
  std::filesystem::path workspace_folder;  // read-only inside when the policy allows it
  std::map<std::string, std::string> variables;
  // A checked, sealed copy of a managed program to run instead of opening
  // `command` (which then only names it); -1 for a local program.
  int verified_executable_fd = -1;
};

// The server's environment: the inherited one without sensitive names, its
// variables, then PATH, MCP_SANDBOX_ID, MCP_SANDBOX_DIR, TEMP and TMP.
std::map<std::string, std::string> sandbox_environment(const SandboxLaunchRequest& request);

// The process is bubblewrap's: killing its group ends the sandbox.
std::expected<std::unique_ptr<McpCommandProcess>, std::string> launch_sandboxed_mcp(
    const SandboxLaunchRequest& request);

}  // namespace morvane::mcp
