/*
 * Connects stored server configurations to the runtime. The operations by id load the record first
 * and then pass it to the runtime, so an unknown id fails before any server is touched. The status
 * list and the start at launch work on the whole stored list instead.
 */
#include "mcp/mcp_runtime_operations.hpp"

#include <fmt/format.h>

#include "mcp/mcp_storage.hpp"
#include "utils/text.hpp"

namespace morvane::mcp {
namespace {

// Checks the runtime first, so callers may use repo.runtime unchecked once this succeeds. mcp_get
// has two layers: an error means the lookup failed, an empty value that no server has this id.
std::expected<McpServerRecord, std::string> load_by_id(const McpRepository& repo, const std::string& id) {
  if (!repo.runtime) return std::unexpected(kNoRuntime);
  auto found = mcp_get(repo.db, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(fmt::format(fmt::runtime(kServerNotFound), shown_id(id)));
  return mcp_load_server(repo, std::move(**found));
}

}  // namespace

// A stored server that is not running gives an error, not an empty list.
std::expected<std::vector<McpToolListing>, std::string> mcp_server_tools_by_id(const McpRepository& repo,
                                                                             const std::string& id) {
  auto server = load_by_id(repo, id);
  if (!server) return std::unexpected(std::move(server.error()));
  auto tools = repo.runtime->tools_of(server->id, server->name);
  if (!tools) return std::unexpected(std::move(tools.error()));
  std::vector<McpToolListing> listed;
  for (const auto& tool : *tools) listed.push_back(mcp_tool_listing(server->id, tool));
  return listed;
}

std::expected<McpRuntimeStatus, std::string> mcp_start_server_by_id(const McpRepository& repo, const std::string& id) {
  auto server = load_by_id(repo, id);
  if (!server) return std::unexpected(std::move(server.error()));
  return repo.runtime->start_server(*server);
}

std::expected<McpRuntimeStatus, std::string> mcp_stop_server_by_id(const McpRepository& repo, const std::string& id) {
  auto server = load_by_id(repo, id);
  if (!server) return std::unexpected(std::move(server.error()));
  return repo.runtime->stop_server(*server);
}

std::expected<std::vector<McpRuntimeStatus>, std::string> mcp_runtime_statuses(const McpRepository& repo) {
  auto servers = mcp_list(repo);
  if (!servers) return std::unexpected(std::move(servers.error()));
  // Checked after the list is read, so a storage error is reported ahead of a missing runtime.
  if (!repo.runtime) return std::unexpected(kNoRuntime);
  return repo.runtime->list_statuses(*servers);
}

// Starts the servers one after another, and a failure does not keep the later ones from starting.
// Nobody receives a result, so the error is left in the server's status, for example "Startup
// failed: This MCP server does not have a URL".
void start_enabled_mcp_servers(const McpRepository& repo) {
  if (!repo.runtime) return;
  auto servers = mcp_list(repo);
  if (!servers) return;
  for (const auto& server : *servers) {
    if (!server.enabled) continue;
    if (auto started = repo.runtime->start_server(server); !started)
      (void)repo.runtime->mark_failed(server.id, fmt::format(fmt::runtime(kStartupFailed), started.error()));
  }
}

}  // namespace morvane::mcp
