/*
 * Defines the sandbox settings of an MCP server as plain structs, the bounds and error texts used
 * to check them, and their JSON mapping. McpSandboxPolicy holds the other structs by value, so
 * copying or comparing a policy covers grants, network, process and hardening together.
 * normalize_mcp_sandbox_policy adjusts or refuses what was sent, and the sandbox launch reads the
 * grants, the network switches and the memory limit. The JSON keys are also the stored form, so
 * renaming one changes how existing records read.
 */
#pragma once

// The sandbox policy of one MCP server: what a sandboxed stdio server may
// reach and the limits on its process. One JSON form for the save input,
// the server record and the stored `sandbox_json` column.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::mcp {

inline constexpr const char* kDefaultPolicyText = "default";
// Also replaces a 0 during normalization, so there 0 means the default and not unlimited.
inline constexpr std::uint64_t kDefaultMaxMemoryMb = 512;
inline constexpr std::uint64_t kMaxMemoryMb = 16384;
// This is 10 MiB, and kMaxOutputBytes is 64 MiB; exactly the maximum is accepted.
inline constexpr std::uint64_t kDefaultOutputBytes = 10485760;
inline constexpr std::uint64_t kMaxOutputBytes = 67108864;
// Equal to 24 hours; a policy without a runtime limit skips this check.
inline constexpr std::uint64_t kMaxRuntimeSec = 86400;
// 128 grants pass and 129 are refused. The number is also written out in kSandboxTooManyGrants, so
// change both together; the same goes for kMaxMemoryMb and its text.
inline constexpr std::size_t kMaxFilesystemGrants = 128;
// Compared with the path's size in bytes after trimming, so a non-ASCII character in UTF-8 uses up
// more than one.
inline constexpr std::size_t kMaxGrantPathBytes = 32768;

inline constexpr const char* kSandboxTooManyGrants = "MCP sandbox cannot contain more than 128 filesystem grants";
inline constexpr const char* kSandboxMemoryTooLarge = "MCP sandbox max memory cannot exceed 16384 MB";
inline constexpr const char* kSandboxLimitsTooLarge = "MCP sandbox runtime or output limits exceed the allowed maximum";
inline constexpr const char* kSandboxGrantPathRequired = "MCP sandbox file grants require a path";
inline constexpr const char* kSandboxGrantPathTooLong = "MCP sandbox grant path is too long";
// Shared with the launch, which checks kind and mode again before it binds a grant.
inline constexpr const char* kSandboxGrantKind = "MCP sandbox grant kind must be 'file' or 'folder'";
inline constexpr const char* kSandboxGrantMode = "MCP sandbox grant mode must be 'read' or 'read_write'";

// The reader keeps the texts as sent; the save trims and checks them.
struct McpSandboxFilesystemGrant {
  // Must start with '/' and exist when the server is launched, or the launch is refused.
  std::string path;
  std::string kind;  // "file" or "folder" once saved
  std::string mode;  // "read" or "read_write" once saved
  bool operator==(const McpSandboxFilesystemGrant&) const = default;
};

struct McpSandboxNetworkPolicy {
  // Normalization sets both switches when either is set, and the launch opens the network if it
  // finds either one.
  bool allow_internet = false;
  bool allow_private_network = false;
  bool operator==(const McpSandboxNetworkPolicy&) const = default;
};

struct McpSandboxProcessPolicy {
  // Normalization forces this to false and max_processes to 1, whatever was sent.
  bool allow_children = false;
  std::uint32_t max_processes = 1;
  // The launch turns this into the data limit in bytes and allows the temporary folder half of it.
  std::uint64_t max_memory_mb = kDefaultMaxMemoryMb;
  std::optional<std::uint64_t> max_runtime_sec;
  std::uint64_t max_stdout_bytes = kDefaultOutputBytes;
  std::uint64_t max_stderr_bytes = kDefaultOutputBytes;
  bool operator==(const McpSandboxProcessPolicy&) const = default;
};

// Stored and returned unchanged; nothing applies these settings.
struct McpSandboxHardeningPolicy {
  bool disable_extension_points = true;
  bool strict_handles = true;
  // Free text as far as normalization goes: it is neither trimmed nor checked.
  std::string dynamic_code = kDefaultPolicyText;
  std::string win32k = kDefaultPolicyText;
  bool operator==(const McpSandboxHardeningPolicy&) const = default;
};

// The record default is the disabled policy.
struct McpSandboxPolicy {
  // Loading an "executable" stdio server turns this on, whatever was stored.
  bool enabled = false;
  // At launch this adds the workspace folder as a read-only bind, creating the folder first if
  // needed.
  bool allow_workspace_read = false;
  std::vector<McpSandboxFilesystemGrant> filesystem;
  McpSandboxNetworkPolicy network;
  McpSandboxProcessPolicy process;
  McpSandboxHardeningPolicy hardening;
  // Grants are compared in order, so the same grants in another sequence make two policies
  // unequal.
  bool operator==(const McpSandboxPolicy&) const = default;
};

inline McpSandboxPolicy disabled_mcp_sandbox_policy() { return {}; }
// Differs from the disabled policy in `enabled` alone: no grants, no network, 512 MiB.
inline McpSandboxPolicy default_mcp_sandbox_policy() {
  McpSandboxPolicy policy;
  policy.enabled = true;
  return policy;
}

// The bounds a save keeps: one process, memory 1..16384 MiB, both network
// switches equal, grants trimmed with a known kind and mode. The first
// broken bound's text otherwise.
std::expected<McpSandboxPolicy, std::string> normalize_mcp_sandbox_policy(McpSandboxPolicy policy);

inline auto json_record(json::Of<McpSandboxFilesystemGrant>) {
  using G = McpSandboxFilesystemGrant;
  // None of the three has a declared default, unlike the switches and limits in the records below.
  return json::record<G>("McpSandboxFilesystemGrant", json::field(&G::path, "path"), json::field(&G::kind, "kind"),
                         json::field(&G::mode, "mode"));
}

inline auto json_record(json::Of<McpSandboxNetworkPolicy>) {
  using N = McpSandboxNetworkPolicy;
  return json::record<N>("McpSandboxNetworkPolicy", json::field(&N::allow_internet, "allowInternet").or_default(false),
                         json::field(&N::allow_private_network, "allowPrivateNetwork").or_default(false));
}

inline auto json_record(json::Of<McpSandboxProcessPolicy>) {
  using P = McpSandboxProcessPolicy;
  // The fallbacks repeat the member initializers of the struct, so keep the two in step;
  // max_runtime_sec has no fallback and stays optional.
  return json::record<P>("McpSandboxProcessPolicy", json::field(&P::allow_children, "allowChildren").or_default(false),
                         json::field(&P::max_processes, "maxProcesses").or_default(1),
                         json::field(&P::max_memory_mb, "maxMemoryMb").or_default(kDefaultMaxMemoryMb),
                         json::field(&P::max_runtime_sec, "maxRuntimeSec"),
                         json::field(&P::max_stdout_bytes, "maxStdoutBytes").or_default(kDefaultOutputBytes),
                         json::field(&P::max_stderr_bytes, "maxStderrBytes").or_default(kDefaultOutputBytes));
}

inline auto json_record(json::Of<McpSandboxHardeningPolicy>) {
  using H = McpSandboxHardeningPolicy;
  return json::record<H>(
      "McpSandboxHardeningPolicy", json::field(&H::disable_extension_points, "disableExtensionPoints").or_default(true),
      json::field(&H::strict_handles, "strictHandles").or_default(true),
      json::field(&H::dynamic_code, "dynamicCode").or_default(kDefaultPolicyText),
      json::field(&H::win32k, "win32k").or_default(kDefaultPolicyText));
}

inline auto json_record(json::Of<McpSandboxPolicy>) {
  using S = McpSandboxPolicy;
  // The fallback for "enabled" is false, in line with the disabled record default, so a sandbox
  // has to be asked for explicitly in the JSON.
  return json::record<S>("McpSandboxPolicy", json::field(&S::enabled, "enabled").or_default(false),
                         json::field(&S::allow_workspace_read, "allowWorkspaceRead").or_default(false),
                         json::field(&S::filesystem, "filesystem").or_default(),
                         json::field(&S::network, "network").or_default(),
                         json::field(&S::process, "process").or_default(),
                         json::field(&S::hardening, "hardening").or_default());
}

}  // namespace morvane::mcp
