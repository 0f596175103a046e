#pragma once

// The enterprise-managed local rows a sync generation brings with it: model
// endpoints, MCP servers, processes with their published versions, and the
// organization's file-access policies. Written inside the transaction that
// switches the generation current, so they commit with it or not at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/db_handle.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "mcp/mcp_validation.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::enterprise {

inline constexpr const char* kOpFileAccessSyncRefresh = "file_access.sync.refresh";

struct ManagedModelEndpoint {
  std::string local_id;
  std::string artifact_id;
  std::string name;
  std::string provider;
  std::string protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::optional<std::string> auth_kind;    // "api_key" when absent
  std::optional<std::string> config_json;  // JSON text; {} when absent
  bool enabled = true;
};

// The validated row of an MCP server; its id is the planned local id.
struct ManagedMcpServer {
  std::string local_id;
  mcp::ValidatedMcpServer row;
};

struct ManagedProcess {
  std::string local_id;
  std::string artifact_id;
  std::string name;
  std::optional<std::string> description;
  std::string revision;
  std::optional<std::string> process_version;
  std::optional<std::string> published_at;
  std::string snapshot_json;  // the mapped graph, JSON text
  // Published from this desktop: only marked, its draft left as it is.
  bool published = false;
};

using ManagedItem = std::variant<ManagedModelEndpoint, ManagedMcpServer, ManagedProcess>;

struct ManagedResourceInput {
  std::string enterprise_id;
  std::string generation_id;
  // The installed or updated artifacts that have local rows, in plan order.
  std::vector<ManagedItem> items;
  // No list when the manifest carries no file-access section.
  file_access::EnterpriseFileAccessPolicySet policies;
};

// The managed rows of the items, in order; `now` is every row's time. The
// active model endpoint stays valid and the "models" revision rises when an
// endpoint was written.
std::expected<void, std::string> write_managed_rows(db::Transaction& tx, const std::vector<ManagedItem>& items,
                                                    const std::string& now);

// write_managed_rows, then the policy set and state for the generation.
std::expected<void, std::string> apply_managed_resources(db::Transaction& tx, ManagedResourceInput managed);

// The policies of a manifest that is already current, against its current
// generation; "Query returned no rows" when it is not current.
std::expected<void, std::string> refresh_sync_file_access(db::Transaction& tx, const std::string& enterprise_id,
                                                          const std::string& manifest_id,
                                                          const file_access::EnterpriseFileAccessPolicySet& policies);
// The same as the write "file_access.sync.refresh", correlation id the enterprise id.
std::expected<void, std::string> refresh_sync_file_access(const db::DbHandle& db, const std::string& enterprise_id,
                                                          const std::string& manifest_id,
                                                          const file_access::EnterpriseFileAccessPolicySet& policies);

}  // namespace morvane::enterprise
