/*
 * Brings a sandbox policy into the form a save keeps, working on its own copy and returning either
 * that copy or the text of the first failed check. It adjusts as well as checks: some values are
 * overwritten, others refused.
 */
#include "mcp/mcp_sandbox_policy.hpp"

#include "utils/text.hpp"

namespace morvane::mcp {

std::expected<McpSandboxPolicy, std::string> normalize_mcp_sandbox_policy(McpSandboxPolicy policy) {
  if (policy.filesystem.size() > kMaxFilesystemGrants) return std::unexpected(kSandboxTooManyGrants);
  auto& process = policy.process;
  // Overwritten rather than refused, so a request for more processes still succeeds, with one.
  process.allow_children = false;
  process.max_processes = 1;
  if (process.max_memory_mb == 0) process.max_memory_mb = kDefaultMaxMemoryMb;
  if (process.max_memory_mb > kMaxMemoryMb) return std::unexpected(kSandboxMemoryTooLarge);
  // A zero output limit passes, as does a zero or absent runtime.
  if ((process.max_runtime_sec && *process.max_runtime_sec > kMaxRuntimeSec) ||
      process.max_stdout_bytes > kMaxOutputBytes || process.max_stderr_bytes > kMaxOutputBytes)
    return std::unexpected(kSandboxLimitsTooLarge);
  if (policy.network.allow_internet || policy.network.allow_private_network)
    policy.network.allow_internet = policy.network.allow_private_network = true;
  for (auto& grant : policy.filesystem) {
    // A kind of " Folder " becomes "folder" before the checks; a path is trimmed but keeps its
    // case.
    grant.path = std::string(trim_unicode_whitespace(grant.path));
    grant.kind = ascii_lower(trim_unicode_whitespace(grant.kind));
    grant.mode = ascii_lower(trim_unicode_whitespace(grant.mode));
    if (grant.path.empty()) return std::unexpected(kSandboxGrantPathRequired);
    if (grant.path.size() > kMaxGrantPathBytes) return std::unexpected(kSandboxGrantPathTooLong);
    if (grant.kind != "file" && grant.kind != "folder") return std::unexpected(kSandboxGrantKind);
    if (grant.mode != "read" && grant.mode != "read_write") return std::unexpected(kSandboxGrantMode);
  }
  return policy;
}

}  // namespace morvane::mcp
