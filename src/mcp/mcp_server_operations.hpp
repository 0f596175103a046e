#pragma once

// The service layer of configured MCP servers: list, save, delete, the
// secret variables of managed servers. Each operation blocks on storage and
// the credential store; callers run it on the blocking pool.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "mcp/mcp_server_records.hpp"
#include "mcp/mcp_validation.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::mcp {

inline constexpr const char* kManagedCannotChange = "Enterprise-managed MCP servers cannot be changed locally";
inline constexpr const char* kManagedCannotDelete = "Enterprise-managed MCP servers cannot be deleted locally";
inline constexpr const char* kSavedNotReloaded = "Saved MCP server '{}' could not be reloaded";

inline constexpr const char* kSecretOwnerType = "mcp_server";
inline constexpr const char* kSecretKind = "variable";

class McpRuntime;

// The handles the operations work on; copies share them. Without a runtime
// nothing runs (states built for storage-only use).
struct McpRepository {
  db::DbHandle db;
  secrets::SecretStore secrets;
  std::shared_ptr<const McpRuntime> runtime;
};

// The secret identity of variable `name` of server `server_id`.
secrets::SecretKey mcp_variable_secret_key(const std::string& server_id, const std::string& name);

// A stored record made ready to hand out: an "executable" stdio server shows
// its sandbox enabled; each secret variable has no value and `configured`
// says whether the credential store holds one.
std::expected<McpServerRecord, std::string> mcp_load_server(const McpRepository& repo, McpServerRecord record);

std::expected<std::vector<McpServerRecord>, std::string> mcp_list(const McpRepository& repo);
std::expected<McpServerRecord, std::string> mcp_save_server(const McpRepository& repo, McpServerUpsert input);
// A running server is stopped before its row goes.
std::expected<void, std::string> mcp_delete_server(const McpRepository& repo, const std::string& id);
// Keeps a managed server's secret variables in step with its artifact.
std::expected<void, std::string> mcp_install_managed_server(const McpRepository& repo, const std::string& id,
                                                            const std::vector<McpVariableInput>& variables);
// Applies the changes in order; the first failure stops the run.
std::expected<void, std::string> mcp_store_variable_secrets(const McpRepository& repo, const std::string& id,
                                                            const std::vector<McpSecretChange>& changes);

}  // namespace morvane::mcp
