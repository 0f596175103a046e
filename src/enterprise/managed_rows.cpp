/*
 * Writes the rows a sync delivers, using upserts keyed by the planned local ids so that applying
 * the same items again updates rows instead of duplicating them. apply_managed_resources takes one
 * timestamp, passes the items to write_managed_rows, which picks a writer by variant type, and
 * then replaces the file-access policies. When an endpoint was among the items, the model settings
 * are settled once at the end. The functions that take a Transaction neither commit nor roll back,
 * so after an error the caller must not commit what was already written.
 */
#include "enterprise/managed_rows.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

using Done = std::expected<void, std::string>;

// Stored JSON is compact with its keys in ascending byte order.
std::expected<std::string, std::string> compact_json(std::string_view text) {
  // Parsing also rejects malformed text, and both callers convert before their first statement, so
  // bad JSON leaves no row of that item behind.
  auto value = json::parse_json_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->dump();
}

// An existing row with this id is overwritten, marked as enterprise-managed and locked, whoever
// owned it before. created_at is missing from the update list on purpose of the upsert: ?12 fills
// both times on insert, but only updated_at moves on a later sync.
Done write_endpoint(db::Transaction& tx, const ManagedModelEndpoint& endpoint, const std::string& now) {
  std::string config = "{}";
  if (endpoint.config_json) {
    auto compact = compact_json(*endpoint.config_json);
    if (!compact) return std::unexpected(std::move(compact.error()));
    config = std::move(*compact);
  }
  return tx.run(
      "INSERT INTO model_endpoints (id,name,provider,protocol,base_url,model,api_version,auth_kind,config_json,"
      "enabled,managed_by,managed_resource_id,locked,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'enterprise',?11,1,?12,?12) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,provider=excluded.provider,protocol=excluded.protocol,"
      "base_url=excluded.base_url,model=excluded.model,api_version=excluded.api_version,"
      "auth_kind=excluded.auth_kind,config_json=excluded.config_json,enabled=excluded.enabled,"
      "managed_by='enterprise',managed_resource_id=excluded.managed_resource_id,locked=1,"
      "updated_at=excluded.updated_at",
      endpoint.local_id, endpoint.name, endpoint.provider, endpoint.protocol, endpoint.base_url, endpoint.model,
      endpoint.api_version, endpoint.auth_kind.value_or("api_key"), config, endpoint.enabled, endpoint.artifact_id,
      now);
}

// This statement sets no managed_by, lock or updated_at, unlike the endpoint and process writers.
// `now` only fills created_at on insert; a conflict leaves the stored creation time alone.
Done write_mcp_server(db::Transaction& tx, const ManagedMcpServer& server, const std::string& now) {
  const mcp::ValidatedMcpServer& row = server.row;
  return tx.run(
      "INSERT INTO mcp_servers (id,name,description,transport,stdio_launch_mode,command,url,args_json,env_json,"
      "sandbox_json,enabled,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,description=excluded.description,"
      "transport=excluded.transport,stdio_launch_mode=excluded.stdio_launch_mode,command=excluded.command,"
      "url=excluded.url,args_json=excluded.args_json,env_json=excluded.env_json,"
      "sandbox_json=excluded.sandbox_json,enabled=excluded.enabled",
      server.local_id, row.name, row.description, row.transport, row.stdio_launch_mode, row.command, row.url,
      row.args_json, row.env_json, row.sandbox_json, row.enabled, now);
}

Done write_process(db::Transaction& tx, const ManagedProcess& process, const std::string& now) {
  auto snapshot = compact_json(process.snapshot_json);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The version shown for the process is the trimmed process_version, or the revision when that is
  // absent or blank: " 2.1 " gives "2.1", while "  " with revision "r7" gives "r7".
  std::string version = process.revision;
  if (process.process_version) {
    const auto trimmed = trim_unicode_whitespace(*process.process_version);
    if (!trimmed.empty()) version = std::string(trimmed);
  }
  const std::string preview = process.description.value_or("");
  Done marked;
  // The mark "enterprise_publisher" matters later: remove_managed_process hands such a row back by
  // clearing its marks, where a row marked "enterprise" is deleted or archived. The lock is
  // cleared here, and title and preview are left alone along with the draft.
  if (process.published) {
    // The publisher's own process: its draft stays as the publisher left it.
    marked = tx.run(
        "UPDATE processes SET managed_by='enterprise_publisher',managed_resource_id=?1,locked=0,"
        "current_published_version=?2,updated_at=?3 WHERE id=?4",
        process.artifact_id, version, now, process.local_id);
  } else {
    // Setting archived=0 brings back a process that remove_managed_process had archived because it
    // had runs. group_id and created_at are not in the update list, so an existing row keeps both.
    marked = tx.run(
        "INSERT INTO processes (id,group_id,title,preview,draft_json,current_published_version,archived,managed_by,"
        "managed_resource_id,locked,created_at,updated_at) VALUES (?1,NULL,?2,?3,?4,?5,0,'enterprise',?6,1,?7,?7) "
        "ON CONFLICT(id) DO UPDATE SET title=excluded.title,preview=excluded.preview,draft_json=excluded.draft_json,"
        "current_published_version=excluded.current_published_version,archived=0,managed_by='enterprise',"
        "managed_resource_id=excluded.managed_resource_id,locked=1,updated_at=excluded.updated_at",
        process.local_id, process.name, preview, *snapshot, version, process.artifact_id, now);
  }
  if (!marked) return marked;
  // Comes after the process row, which the version refers to by process_id. The key is process and
  // version together: syncing "2.1" again replaces that snapshot, while "2.2" adds a row beside
  // it. Without a published_at the sync time is stored, and it moves with each rewrite.
  return tx.run(
      "INSERT INTO process_versions (process_id,version,title,preview,snapshot_json,published_at) "
      "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(process_id,version) DO UPDATE SET title=excluded.title,"
      "preview=excluded.preview,snapshot_json=excluded.snapshot_json,published_at=excluded.published_at",
      process.local_id, version, process.name, preview, *snapshot, process.published_at.value_or(now));
}

// The active endpoint keeps naming an enabled endpoint; settings editors see
// the change through the section's revision.
Done settle_model_settings(db::Transaction& tx, const std::string& now) {
  // Creates the 'app' row if needed, otherwise keeps the active endpoint as long as it exists and
  // is enabled. If b is active but now disabled and a and c are enabled, a is chosen, the lowest
  // id; with none enabled the value becomes NULL.
  if (Done active = tx.run(
          "INSERT INTO app_settings (id,active_model_endpoint_id,updated_at) "
          "VALUES ('app',(SELECT id FROM model_endpoints WHERE enabled=1 ORDER BY id LIMIT 1),?1) "
          "ON CONFLICT(id) DO UPDATE SET active_model_endpoint_id=CASE WHEN EXISTS(SELECT 1 FROM model_endpoints "
          "WHERE id=app_settings.active_model_endpoint_id AND enabled=1) THEN app_settings.active_model_endpoint_id "
          "ELSE (SELECT id FROM model_endpoints WHERE enabled=1 ORDER BY id LIMIT 1) END,updated_at=excluded.updated_at",
          now);
      !active)
    return active;
  // A first write stores revision 1, and each later one adds 1 to the stored number.
  return tx.run(
      "INSERT INTO settings_sections (section,revision,updated_at) VALUES ('models',1,?1) "
      "ON CONFLICT(section) DO UPDATE SET revision=revision+1,updated_at=excluded.updated_at",
      now);
}

}  // namespace

std::expected<void, std::string> write_managed_rows(db::Transaction& tx, const std::vector<ManagedItem>& items,
                                                    const std::string& now) {
  // Settling waits until the loop is over, so every endpoint of the batch can be a candidate and
  // the revision rises once, not once per endpoint. A batch without endpoints leaves the model
  // settings untouched.
  bool wrote_endpoint = false;
  for (const ManagedItem& item : items) {
    Done written;
    if (const auto* endpoint = std::get_if<ManagedModelEndpoint>(&item)) {
      written = write_endpoint(tx, *endpoint, now);
      wrote_endpoint = true;
    } else if (const auto* server = std::get_if<ManagedMcpServer>(&item)) {
      written = write_mcp_server(tx, *server, now);
    } else {
      written = write_process(tx, std::get<ManagedProcess>(item), now);
    }
    if (!written) return written;
  }
  if (!wrote_endpoint) return {};
  return settle_model_settings(tx, now);
}

std::expected<void, std::string> apply_managed_resources(db::Transaction& tx, ManagedResourceInput managed) {
  // Read once, so the managed rows and the policy state carry the same time.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (Done rows = write_managed_rows(tx, managed.items, *now); !rows) return rows;
  return file_access::replace_enterprise_file_access_policies(tx, managed.policies, managed.enterprise_id,
                                                              managed.generation_id, *now);
}

std::expected<void, std::string> refresh_sync_file_access(db::Transaction& tx, const std::string& enterprise_id,
                                                          const std::string& manifest_id,
                                                          const file_access::EnterpriseFileAccessPolicySet& policies) {
  // Looking up the generation inside the transaction ties the policies to the one that is current
  // at the time of the write. No match is an error, and it returns before any policy is replaced.
  auto generation = tx.query_one(
      "SELECT id FROM enterprise_sync_generations WHERE enterprise_id=?1 AND manifest_id=?2 AND status='current'",
      [](const db::Statement& row) { return row.column_text(0); }, enterprise_id, manifest_id);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return file_access::replace_enterprise_file_access_policies(tx, policies, enterprise_id, *generation, *now);
}

std::expected<void, std::string> refresh_sync_file_access(const db::DbHandle& db, const std::string& enterprise_id,
                                                          const std::string& manifest_id,
                                                          const file_access::EnterpriseFileAccessPolicySet& policies) {
  // The callback holds its own copies of the ids and policies, so it does not depend on the
  // caller's arguments staying alive.
  return db::db_write(db, kOpFileAccessSyncRefresh, enterprise_id,
                      [enterprise_id, manifest_id, policies](db::Transaction& tx) {
                        return refresh_sync_file_access(tx, enterprise_id, manifest_id, policies);
                      });
}

}  // namespace morvane::enterprise
