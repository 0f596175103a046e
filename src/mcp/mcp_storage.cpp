/*
 * Maps server records to and from the database, each operation running as one named read or write
 * through the database facade. Reads share one SELECT, which joins each server to its enterprise
 * artifact, and one row converter that depends on the order of its columns. An upsert tries an
 * update first and falls back to an insert. The last two functions work on the artifact row alone:
 * one reads what the installation recorded, the other marks it failed, which later reads of the
 * server then show.
 */
#include "mcp/mcp_storage.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::mcp {
namespace {

using db::Statement;
using db::Transaction;

// The row converter reads these columns by position, 0 to 18, so a column added or moved here must
// be matched there. The LEFT JOIN keeps servers without an artifact, whose artifact columns are
// then null. The verified mark is given only while the artifact's status is installed.
constexpr const char* kSelect =
    "SELECT s.id, s.name, s.description, s.transport, s.stdio_launch_mode, s.command, s.url, s.args_json, "
    "s.env_json, s.sandbox_json, s.enabled, s.created_at, a.enterprise_id, a.artifact_id, a.revision, a.status, "
    "a.last_error, CASE WHEN a.artifact_id IS NOT NULL AND a.status='installed' THEN 'verified' ELSE NULL END, "
    "json_extract(a.manifest_json, '$.publisher_verification') "
    "FROM mcp_servers s LEFT JOIN enterprise_artifacts a ON a.local_kind = 'mcp' AND a.local_id = s.id";

// The placeholders are numbered in the order in which insert_server passes its arguments; the
// UPDATE in mcp_upsert uses a different order, so a new column must be fitted into both.
constexpr const char* kInsert =
    "INSERT INTO mcp_servers (id, name, description, transport, stdio_launch_mode, command, url, args_json, "
    "env_json, sandbox_json, enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// A JSON column read strictly; a failure names the column as SQLite's
// conversion errors do.
template <class T>
std::expected<T, std::string> json_column(const std::string& text, int column) {
  auto value = json::from_json_text<T>(text);
  if (!value) return std::unexpected(fmt::format("Conversion error from type Text at index: {}, {}", column,
                                                 value.error()));
  return value;
}

// Builds a record from one row of kSelect. The first column that cannot be read or parsed fails
// the whole row; no partly filled record is returned.
std::expected<McpServerRecord, std::string> row_to_mcp_server(const Statement& row) {
  McpServerRecord record;
  const std::pair<int, std::string*> required[] = {
      {0, &record.id}, {1, &record.name}, {3, &record.transport}, {11, &record.created_at}};
  for (auto [column, field] : required) {
    auto text = db::text_column(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  const std::pair<int, std::optional<std::string>*> optional[] = {
      {2, &record.description},         {4, &record.stdio_launch_mode},
      {5, &record.command},             {6, &record.url},
      {12, &record.enterprise_id},      {13, &record.enterprise_artifact_id},
      {14, &record.revision},           {15, &record.sync_status},
      {16, &record.last_sync_error},    {17, &record.enterprise_verification_status},
      {18, &record.publisher_verification_status}};
  // A null here leaves the field empty, while a null in the required columns above is an error.
  for (auto [column, field] : optional) {
    auto text = db::optional_text_column(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  std::optional<std::string> json_texts[3];
  for (int i = 0; i < 3; ++i) {
    // Columns 7, 8 and 9 hold the args, env and sandbox JSON, in that order; the same numbers are
    // passed on below for the error text.
    auto text = db::optional_text_column(row, 7 + i);
    if (!text) return std::unexpected(std::move(text.error()));
    json_texts[i] = std::move(*text);
  }
  if (json_texts[0]) {
    auto args = json_column<std::vector<std::string>>(*json_texts[0], 7);
    if (!args) return std::unexpected(std::move(args.error()));
    record.args = std::move(*args);
  }
  // Blank env or sandbox text counts as unset and leaves the record's defaults. Args text is
  // parsed whenever it is not null.
  if (json_texts[1] && !trim_unicode_whitespace(*json_texts[1]).empty()) {
    auto env = json_column<McpEnvConfig>(*json_texts[1], 8);
    if (!env) return std::unexpected(std::move(env.error()));
    record.variables = std::move(env->variables);
    record.headers = std::move(env->headers);
  }
  if (json_texts[2] && !trim_unicode_whitespace(*json_texts[2]).empty()) {
    auto sandbox = json_column<McpSandboxPolicy>(*json_texts[2], 9);
    if (!sandbox) return std::unexpected(std::move(sandbox.error()));
    record.sandbox = std::move(*sandbox);
  }
  record.enabled = row.column_int64(10) != 0;
  // Having an artifact is enough, whatever its status: a quarantined server is still managed.
  record.managed = record.enterprise_artifact_id.has_value();
  record.source = record.managed ? "enterprise" : "local";
  return record;
}

std::expected<void, std::string> insert_server(Transaction& tx, const ValidatedMcpServer& s, const std::string& id,
                                               const std::string& created_at) {
  auto done = tx.run(kInsert, id, s.name, s.description, s.transport, s.stdio_launch_mode, s.command, s.url,
                     s.args_json, s.env_json, s.sandbox_json, s.enabled, created_at);
  // The constraint is recognised by SQLite's message text, so renaming the table or the column
  // means changing this string too. Other errors pass through as they are.
  if (!done && done.error().find("UNIQUE constraint failed: mcp_servers.name") != std::string::npos)
    return std::unexpected(kDuplicateName);
  return done;
}

}  // namespace

std::expected<std::vector<McpServerRecord>, std::string> mcp_list_records(const db::DbHandle& db) {
  return db::db_read(db, "mcp.list", "mcp", [](Transaction& tx) {
    // Servers created at the same timestamp are ordered by rowid, which keeps the listing stable.
    return tx.query_rows(std::string(kSelect) + " ORDER BY s.created_at DESC, s.rowid DESC", row_to_mcp_server);
  });
}

std::expected<std::optional<McpServerRecord>, std::string> mcp_get(const db::DbHandle& db, const std::string& id) {
  return db::db_read(db, "mcp.get", id, [id](Transaction& tx) {
    return tx.query_optional(std::string(kSelect) + " WHERE s.id = ?1", row_to_mcp_server, id);
  });
}

std::expected<std::string, std::string> mcp_upsert(const db::DbHandle& db, ValidatedMcpServer server) {
  // Copied out before the call below, which moves the server into the closure.
  std::string correlation = server.id.value_or(kNewServerCorrelation);
  return db::db_write(
      db, "mcp.upsert", std::move(correlation),
      [server = std::move(server)](Transaction& tx) -> std::expected<std::string, std::string> {
        if (server.id) {
          auto updated = tx.run(
              "UPDATE mcp_servers SET name = ?1, description = ?2, transport = ?3, stdio_launch_mode = ?4, "
              "command = ?5, url = ?6, args_json = ?7, enabled = ?8, env_json = ?9, sandbox_json = ?10 WHERE id = ?11",
              server.name, server.description, server.transport, server.stdio_launch_mode, server.command,
              server.url, server.args_json, server.enabled, server.env_json, server.sandbox_json, *server.id);
          if (!updated) return std::unexpected(std::move(updated.error()));
          // SQLite counts a matched row as changed even when its values stay the same, so zero
          // means that no server has this id. The code then goes on to insert one under the id
          // given. An update leaves created_at alone.
          if (tx.changes() > 0) return *server.id;
        }
        auto now = utc_timestamp_now();
        if (!now) return std::unexpected(std::move(now.error()));
        // An id that matched no row is kept; only an input without one gets a generated id.
        const std::string id = server.id ? *server.id : new_prefixed_id(kServerIdPrefix);
        if (auto inserted = insert_server(tx, server, id, *now); !inserted)
          return std::unexpected(std::move(inserted.error()));
        return id;
      });
}

std::expected<void, std::string> mcp_delete(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, "mcp.delete", id, [id](Transaction& tx) -> std::expected<void, std::string> {
    if (auto done = tx.run("DELETE FROM mcp_servers WHERE id = ?1", id); !done) return done;
    // Deleting an unknown id is no error to SQLite, so the change count is what tells that nothing
    // was there.
    if (tx.changes() == 0) return std::unexpected(fmt::format(fmt::runtime(kServerNotFound), shown_id(id)));
    return {};
  });
}

std::expected<McpEnterpriseIntegrity, std::string> mcp_enterprise_integrity(const db::DbHandle& db,
                                                                            const std::string& id) {
  return db::db_read(db, "mcp.enterprise_integrity", id, [id](Transaction& tx) {
    // The sync time comes from a scalar subquery, which yields null when there is no active
    // connection, so the artifact is still returned without it. The folder may be null as well,
    // but the manifest must be present.
    return tx.query_one(
        "SELECT a.folder_path, a.manifest_json, (SELECT last_sync_at FROM enterprise_connections WHERE id='active') "
        "FROM enterprise_artifacts a WHERE a.local_kind = 'mcp' AND a.local_id = ?1",
        [](const Statement& row) -> std::expected<McpEnterpriseIntegrity, std::string> {
          auto folder = db::optional_text_column(row, 0);
          if (!folder) return std::unexpected(std::move(folder.error()));
          auto manifest = db::text_column(row, 1);
          if (!manifest) return std::unexpected(std::move(manifest.error()));
          auto synced = db::optional_text_column(row, 2);
          if (!synced) return std::unexpected(std::move(synced.error()));
          return McpEnterpriseIntegrity{std::move(*folder), std::move(*manifest), std::move(*synced)};
        },
        id);
  });
}

std::expected<void, std::string> mcp_enterprise_quarantine(const db::DbHandle& db, const std::string& id,
                                                           const std::string& message) {
  // Taken before the write starts, so a clock failure returns without touching the database.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return db::db_write(db, "mcp.enterprise_quarantine", id, [id, message, now = *now](Transaction& tx) {
    // The error status also removes the verified mark that kSelect computes, and the message comes
    // back as the record's last sync error. The number of changed rows is not checked, so an id
    // without an artifact changes nothing and is not reported.
    return tx.run(
        "UPDATE enterprise_artifacts SET status='error', last_error=?1, updated_at=?2 "
        "WHERE local_kind='mcp' AND local_id=?3",
        message, now, id);
  });
}

}  // namespace morvane::mcp
