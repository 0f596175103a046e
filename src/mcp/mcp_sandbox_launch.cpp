/*
 * Turns a launch request into a running bubblewrap sandbox. launch_sandboxed_mcp creates the
 * server's folders, settles which open descriptor to execute, fills a platform::SandboxSpec with
 * environment, binds and limits, and hands it to platform::launch_sandbox. Each step before that
 * can end the launch with an error text, so a refused grant may leave new folders behind but no
 * process. The spec is built afresh from the request at each call.
 */
#include "mcp/mcp_sandbox_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/sandbox_launch.hpp"
#include "utils/own_environment.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;

// The texts arrive as run-time pointers, hence fmt::runtime; the arguments must cover the
// placeholders, as a shortfall throws fmt::format_error.
std::string fail(const char* text, auto&&... parts) { return fmt::format(fmt::runtime(text), parts...); }

std::expected<void, std::string> make_folder(const fs::path& folder, const char* text) {
  std::error_code made;
  // An existing folder counts as success, so a relaunch reuses it; the error_code overload reports
  // an operating system failure without throwing.
  fs::create_directories(folder, made);
  if (made) return std::unexpected(fail(text, folder.string(), made.message()));
  return {};
}

// One grant as a bind; the same checks, in the same order, as at a save.
std::expected<platform::SandboxBind, std::string> grant_bind(const McpSandboxFilesystemGrant& grant) {
  if (!grant.path.starts_with('/')) return std::unexpected(fail(kGrantNotAbsolute, grant.path));
  struct stat info {};
  // stat follows links, so a link to a folder passes as a folder. Any failure, such as a parent
  // folder that may not be searched, is reported with the same text.
  if (::stat(grant.path.c_str(), &info) != 0) return std::unexpected(fail(kGrantMissing, grant.path));
  if (grant.kind == "file") {
    if (!S_ISREG(info.st_mode)) return std::unexpected(fail(kGrantNotFile, grant.path));
  } else if (grant.kind == "folder") {
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fail(kGrantNotFolder, grant.path));
  } else {
    return std::unexpected(std::string(kSandboxGrantKind));
  }
  if (grant.mode != "read" && grant.mode != "read_write") return std::unexpected(std::string(kSandboxGrantMode));
  return platform::SandboxBind{grant.path, grant.mode == "read_write"};
}

// A local program: resolved once, then opened without following a link, so
// that the file checked is the file bound.
std::expected<std::pair<ScopedFd, fs::path>, std::string> open_local_executable(const std::string& command) {
  char resolved[PATH_MAX];
  if (::realpath(command.c_str(), resolved) == nullptr)
    return std::unexpected(fail(kExecutableUnresolved, command, system_error_text(errno)));
  const fs::path path(resolved);
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so a link put there since
  // realpath is turned away by the S_ISREG check below. O_PATH also needs no read permission on
  // the file.
  ScopedFd fd(::open(resolved, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(fail(kExecutableNotFile, path.string()));
  return std::pair{std::move(fd), path};
}

}  // namespace

std::map<std::string, std::string> sandbox_environment(const SandboxLaunchRequest& request) {
  std::map<std::string, std::string> environment;
  for (const std::string& entry : environment_without_own_variables()) {
    const std::size_t equals = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives A the value "b=c"; entries with no name or
    // no '=' are dropped.
    if (equals == 0 || equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    if (is_sensitive_env_name(name)) continue;
    environment[std::move(name)] = entry.substr(equals + 1);
  }
  // These come after the sensitive-name filter, so a configured variable is passed on even when
  // its name would be dropped from the inherited set. The fixed names below are written last and
  // win over both.
  for (const auto& [name, value] : request.variables) environment[name] = value;
  const std::string temp = (request.sandbox_root / "tmp").string();
  environment["PATH"] = kSandboxPath;
  environment["MCP_SANDBOX_ID"] = request.server_id;
  environment["MCP_SANDBOX_DIR"] = request.sandbox_root.string();
  environment["TEMP"] = temp;
  environment["TMP"] = temp;
  // An environment entry is NAME=value ended by a NUL, so an empty name, a name holding '=' or a
  // NUL on either side could not be passed on intact.
  std::erase_if(environment, [](const auto& entry) {
    return entry.first.empty() || entry.first.find('=') != std::string::npos ||
           entry.first.find('\0') != std::string::npos || entry.second.find('\0') != std::string::npos;
  });
  return environment;
}

std::expected<std::unique_ptr<McpCommandProcess>, std::string> launch_sandboxed_mcp(
    const SandboxLaunchRequest& request) {
  const fs::path& root = request.sandbox_root;
  if (auto made = make_folder(root, kSandboxRootFailed); !made) return std::unexpected(made.error());
  if (auto made = make_folder(root / "tmp", kSandboxTempFailed); !made) return std::unexpected(made.error());
  if (auto made = make_folder(root / "bin", kSandboxBinFailed); !made) return std::unexpected(made.error());

  // Owns the descriptor of a local program until launch_sandbox has returned; a verified
  // descriptor is borrowed from the request and not closed here.
  std::optional<ScopedFd> local;
  // A checked copy is named by its command, which may end in a separator.
  std::string_view named = request.command;
  while (named.size() > 1 && named.ends_with('/')) named.remove_suffix(1);
  // For "/opt/tool/" this gives "/opt/tool", whose file name is "tool"; with the separator kept
  // the file name would be empty.
  fs::path program(named);
  if (request.verified_executable_fd < 0) {
    auto opened = open_local_executable(request.command);
    if (!opened) return std::unexpected(std::move(opened.error()));
    local.emplace(std::move(opened->first));
    program = std::move(opened->second);
  }
  if (!program.has_filename()) return std::unexpected(fail(kExecutableNoName, program.string()));

  platform::SandboxSpec spec;
  spec.executable_fd = request.verified_executable_fd >= 0 ? request.verified_executable_fd : local->get();
  spec.executable_is_data = request.verified_executable_fd >= 0;
  // A local program is named by its resolved path: a command that links to /opt/x/tool-2 appears
  // as bin/tool-2 under the root.
  spec.executable_target = (root / "bin" / program.filename()).string();
  spec.args = request.args;
  for (auto& entry : sandbox_environment(request)) spec.environment.push_back(entry);
  // The private temporary folder is the sandbox's /tmp: memory, counted.
  spec.private_temp = (root / "tmp").string();
  if (request.policy.allow_workspace_read) {
    if (auto made = make_folder(request.workspace_folder, kWorkspaceFolderFailed); !made)
      return std::unexpected(made.error());
    spec.binds.push_back({request.workspace_folder.string(), false});
  }
  for (const McpSandboxFilesystemGrant& grant : request.policy.filesystem) {
    auto bind = grant_bind(grant);
    if (!bind) return std::unexpected(std::move(bind.error()));
    spec.binds.push_back(std::move(*bind));
  }
  spec.working_dir = root.string();
  // One flag covers both switches, which a normalized policy holds equal anyway.
  spec.outbound_network = request.policy.network.allow_internet || request.policy.network.allow_private_network;
  // Shifting by 20 turns MiB into bytes: 512 becomes 536870912, and the temporary folder gets
  // 268435456. A limit of 0 counts as 1 MiB, so the spec does not receive a zero limit.
  spec.data_limit_bytes = std::max<std::uint64_t>(request.policy.process.max_memory_mb, 1) << 20;
  // Files in the temporary folder are memory too: half the limit for them.
  spec.temp_limit_bytes = spec.data_limit_bytes / 2;

  auto child = platform::launch_sandbox(spec);
  if (!child) return std::unexpected(std::move(child.error()));
  return std::make_unique<McpCommandProcess>(*child, program.string());
}

}  // namespace morvane::mcp
