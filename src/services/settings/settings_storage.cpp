/*
 * Stores the settings in SQLite and reads them back, with one revision counter per section to
 * catch concurrent edits. A save takes the file policy lock, opens a write transaction, makes sure
 * the single app row exists, writes the chosen section and then moves its revision on; a stale
 * expected revision turns the save into an error. A read gathers the app row, endpoints, grants
 * and revisions from one transaction. Failures travel as plain text in std::expected, and the
 * helpers at the top bring SQLite errors into that form.
 */
#include "services/settings/settings_storage.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "services/file_access/file_policy_lock.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"
#include "services/file_access/file_access_grant_storage.hpp"

namespace morvane::settings {
namespace {

using db::Statement;
using db::Transaction;

// app_settings keeps its values in one row under this id. The reads and updates of that table here
// select it, and the first save creates it.
constexpr const char* kAppRowId = "app";

// Moves a database result into the text-error form used here, keeping only the message of the
// SqliteError. The void overload below is needed because there is no value to move out.
template <class T>
std::expected<T, std::string> sql(std::expected<T, db::SqliteError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

inline std::expected<void, std::string> sql(std::expected<void, db::SqliteError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return {};
}

std::expected<Statement, std::string> prepare(Transaction& tx, std::string_view text) {
  return sql(tx.prepare(text));
}

// Values bind in argument order, the first to ?1, so a call's arguments must follow the numbers in
// its SQL. The statement lives only for this call; loops that upsert rows prepare one themselves
// and reuse it.
template <class... Args>
std::expected<void, std::string> run(Transaction& tx, std::string_view text, const Args&... values) {
  auto statement = prepare(tx, text);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql(statement->bind_all(values...)); !bound) return bound;
  return sql(statement->run());
}

// Revisions are INTEGER columns; the top of their range does not grow.
std::int64_t stored_revision(std::uint64_t revision) {
  // Clamps before the cast: 9223372036854775808 would turn negative as a signed 64-bit integer, so
  // it is stored as 9223372036854775807.
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(revision, top));
}

// An unreadable stored record is not an error: the defaults apply.
ToolPolicySettingsRecord stored_tool_policy(const std::optional<std::string>& text) {
  if (text) {
    if (auto record = json::from_json_text<ToolPolicySettingsRecord>(*text)) {
      // Zero in a stored record is replaced by the default context size, while the other fields of
      // the record are kept.
      if (record->model_budget.context_tokens == 0) record->model_budget.context_tokens = model::default_context_tokens;
      return *record;
    }
  }
  return default_tool_policy_settings();
}

// Falls back as the tool policy does: missing text, or text that does not parse, gives the
// defaults and does not stop the load.
DocumentToolSettingsRecord stored_document_tools(const std::optional<std::string>& text) {
  if (text) {
    if (auto record = json::from_json_text<DocumentToolSettingsRecord>(*text)) return *record;
  }
  return default_document_tool_settings();
}

// The column numbers below follow the order of the SELECT list, so a column added in the middle
// shifts every later index. Rows come newest first; rowid settles ties, which are normal because
// endpoints first stored by one save share a timestamp.
std::expected<std::vector<ModelEndpointRecord>, std::string> read_endpoints(Transaction& tx) {
  auto statement = prepare(tx,
                           "SELECT id, name, provider, protocol, base_url, model, api_version, auth_kind, config_json, "
                           "enabled, managed_by, managed_resource_id, locked, created_at, updated_at "
                           "FROM model_endpoints ORDER BY created_at DESC, rowid DESC");
  if (!statement) return std::unexpected(statement.error());
  std::vector<ModelEndpointRecord> out;
  while (true) {
    auto row = sql(statement->step());
    if (!row) return std::unexpected(row.error());
    // A false step means the rows have run out. An error is a separate case and drops the rows
    // read so far.
    if (!*row) break;
    ModelEndpointRecord record;
    record.id = statement->column_text(0);
    record.name = statement->column_text(1);
    record.provider = statement->column_text(2);
    record.protocol = statement->column_text(3);
    record.base_url = statement->column_optional_text(4);
    record.model = statement->column_optional_text(5);
    record.api_version = statement->column_optional_text(6);
    record.auth_kind = statement->column_text(7);
    record.config_json = statement->column_text(8);
    record.enabled = statement->column_int64(9) != 0;
    record.managed_by = statement->column_optional_text(10);
    record.managed_resource_id = statement->column_optional_text(11);
    record.locked = statement->column_int64(12) != 0;
    record.created_at = statement->column_text(13);
    record.updated_at = statement->column_text(14);
    out.push_back(std::move(record));
  }
  return out;
}

// Sections without a row keep the value that SectionRevisions starts with, so the result is usable
// before every section has been saved.
std::expected<SectionRevisions, std::string> read_revisions(Transaction& tx) {
  auto statement = prepare(tx, "SELECT section, revision FROM settings_sections");
  if (!statement) return std::unexpected(statement.error());
  SectionRevisions revisions;
  while (true) {
    auto row = sql(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto section = section_from_name(statement->column_text(0));
    // A row whose section name is not recognised is passed over and does not fail the read.
    if (!section) continue;
    // A negative value is raised to 0 before the cast; -1 would otherwise become
    // 18446744073709551615.
    const auto revision = static_cast<std::uint64_t>(std::max<std::int64_t>(statement->column_int64(1), 0));
    switch (*section) {
      case SettingsSection::models: revisions.models = revision; break;
      case SettingsSection::file_access: revisions.file_access = revision; break;
      case SettingsSection::tool_policy: revisions.tool_policy = revision; break;
      case SettingsSection::document_tools: revisions.document_tools = revision; break;
    }
  }
  return revisions;
}

// Makes the endpoint table match the payload: each entry is upserted, then rows that were there
// before and are not in the payload are deleted, except enterprise-managed ones. The ids written
// and removed are reported through result, whose endpoint_ids must be empty on entry because it
// also decides what is deleted.
std::expected<void, std::string> save_models(Transaction& tx, const SettingsPayload& payload, const std::string& time,
                                             SettingsSectionSaveResult& result) {
  struct Existing {
    std::string id;
    std::optional<std::string> managed_by;
  };
  // The rows present before the save, read in full first. The inner block ends the SELECT before
  // the table is changed, and newly inserted rows cannot appear among the candidates for deletion.
  std::vector<Existing> existing;
  {
    auto statement = prepare(tx, "SELECT id, managed_by FROM model_endpoints");
    if (!statement) return std::unexpected(statement.error());
    while (true) {
      auto row = sql(statement->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      existing.push_back({statement->column_text(0), statement->column_optional_text(1)});
    }
  }
  // Fourteen values fill fifteen columns, since ?14 serves as both created_at and updated_at. The
  // update branch leaves created_at out, so editing an endpoint keeps its creation time and with
  // it its place in the list.
  auto upsert = prepare(
      tx,
      "INSERT INTO model_endpoints (id, name, provider, protocol, base_url, model, api_version, auth_kind, "
      "config_json, enabled, managed_by, managed_resource_id, locked, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, provider=excluded.provider, protocol=excluded.protocol, "
      "base_url=excluded.base_url, model=excluded.model, api_version=excluded.api_version, "
      "auth_kind=excluded.auth_kind, config_json=excluded.config_json, enabled=excluded.enabled, "
      "managed_by=excluded.managed_by, managed_resource_id=excluded.managed_resource_id, locked=excluded.locked, "
      "updated_at=excluded.updated_at");
  if (!upsert) return std::unexpected(upsert.error());
  for (const ModelEndpointEntry& entry : payload.model_endpoints) {
    // An entry without an id is a new endpoint and gets a fresh id here; the caller learns it from
    // result.endpoint_ids.
    std::string id = entry.id ? *entry.id : new_prefixed_id(kModelEndpointIdPrefix);
    // SQLite refuses new bindings on a statement that has been stepped and not reset. Reset alone
    // keeps the old values, so they are cleared as well.
    upsert->reset();
    upsert->clear_bindings();
    auto bound = sql(upsert->bind_all(id, entry.name, entry.provider, entry.protocol, entry.base_url, entry.model,
                                      entry.api_version, entry.auth_kind, entry.config_json, entry.enabled,
                                      entry.managed_by, entry.managed_resource_id, entry.locked, time));
    if (!bound) return bound;
    if (auto ran = sql(upsert->run()); !ran) return ran;
    // One id is added per entry, in payload order, so index i here belongs to
    // payload.model_endpoints[i]. That is how an id made above can be matched to its entry.
    result.endpoint_ids.push_back(std::move(id));
  }
  for (const Existing& row : existing) {
    if (std::find(result.endpoint_ids.begin(), result.endpoint_ids.end(), row.id) != result.endpoint_ids.end())
      continue;
    // Rows managed by "enterprise" stay even when the payload leaves them out, and are not
    // reported as removed.
    if (row.managed_by == "enterprise") continue;
    if (auto deleted = run(tx, "DELETE FROM model_endpoints WHERE id = ?1", row.id); !deleted) return deleted;
    result.removed_endpoint_ids.push_back(row.id);
  }
  // The active id is stored only if this save wrote an endpoint with that id. Otherwise active
  // stays empty and the column becomes NULL, so it does not point at an endpoint deleted above.
  std::optional<std::string> active;
  if (payload.active_model_endpoint_id &&
      std::find(result.endpoint_ids.begin(), result.endpoint_ids.end(), *payload.active_model_endpoint_id) !=
          result.endpoint_ids.end())
    active = payload.active_model_endpoint_id;
  return run(tx, "UPDATE app_settings SET active_model_endpoint_id = ?1, updated_at = ?2 WHERE id = ?3", active, time,
             kAppRowId);
}

// Writes each grant of the payload and then deletes the rows whose ids were not collected in kept.
// An empty payload therefore removes all grants.
std::expected<void, std::string> save_grants(Transaction& tx, const SettingsPayload& payload, const std::string& time) {
  std::set<std::string> kept;
  auto find_id = prepare(tx, "SELECT id FROM file_access_grants WHERE path = ?1");
  if (!find_id) return std::unexpected(find_id.error());
  // The conflict target is the path, and the update branch leaves id and created_at alone. A path
  // that is already stored keeps the id it has, whatever new id the insert offered.
  auto upsert = prepare(tx,
                        "INSERT INTO file_access_grants (id, path, display_path, kind, recursive, created_at, "
                        "updated_at, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
                        "ON CONFLICT(path) DO UPDATE SET display_path=excluded.display_path, kind=excluded.kind, "
                        "recursive=excluded.recursive, updated_at=excluded.updated_at, tier=excluded.tier");
  if (!upsert) return std::unexpected(upsert.error());
  for (const FileAccessGrantEntry& entry : payload.file_access_grants) {
    std::string id;
    if (entry.id) {
      id = *entry.id;
    } else {
      // For an entry without an id, the row's present id is looked up by path. A fresh id would
      // not reach an existing row, kept would hold the wrong one, and the sweep below would delete
      // the grant just saved. The lookup also sees rows written earlier in this loop, so two such
      // entries with the same path share one id.
      find_id->reset();
      find_id->clear_bindings();
      if (auto bound = sql(find_id->bind(1, entry.path)); !bound) return bound;
      auto row = sql(find_id->step());
      if (!row) return std::unexpected(row.error());
      id = *row ? find_id->column_text(0) : new_prefixed_id(kFileGrantIdPrefix);
    }
    upsert->reset();
    upsert->clear_bindings();
    // Seven values fill eight columns: the time is bound once as ?6 and used for both created_at
    // and updated_at.
    auto bound = sql(upsert->bind_all(id, entry.path, entry.display_path, entry.kind, entry.recursive, time,
                                      std::string(json::enum_text(entry.tier))));
    if (!bound) return bound;
    if (auto ran = sql(upsert->run()); !ran) return ran;
    kept.insert(std::move(id));
  }
  // Stale ids are collected first and deleted after the SELECT has ended, so the table does not
  // change while it is being stepped through. This list is read after the upserts, which is why
  // new ids must already be in kept.
  std::vector<std::string> stale;
  {
    auto statement = prepare(tx, "SELECT id FROM file_access_grants");
    if (!statement) return std::unexpected(statement.error());
    while (true) {
      auto row = sql(statement->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string id = statement->column_text(0);
      if (!kept.contains(id)) stale.push_back(std::move(id));
    }
  }
  for (const std::string& id : stale)
    if (auto deleted = run(tx, "DELETE FROM file_access_grants WHERE id = ?1", id); !deleted) return deleted;
  // Grants live in their own table, so the app row's updated_at has to be moved on separately.
  return run(tx, "UPDATE app_settings SET updated_at = ?1 WHERE id = ?2", time, kAppRowId);
}

}  // namespace

// The arguments fill the format text in this order: conflict class, section name, expected
// revision, actual revision. A change to kRevisionConflict has to keep to it.
std::string revision_conflict_text(SettingsSection section, std::uint64_t expected, std::uint64_t actual) {
  return fmt::format(kRevisionConflict, kRevisionConflictClass, section_name(section), expected, actual);
}

// Gives an empty optional, not an error, when the app row does not exist. In that case the other
// tables are not read. All reads share the caller's transaction, so the parts of the snapshot
// belong together.
std::expected<std::optional<SettingsSnapshot>, std::string> read_settings_snapshot(Transaction& tx) {
  auto app = prepare(tx,
                     "SELECT active_model_endpoint_id, tool_policy_json, document_tool_settings_json, updated_at "
                     "FROM app_settings WHERE id = ?1");
  if (!app) return std::unexpected(app.error());
  if (auto bound = sql(app->bind(1, kAppRowId)); !bound) return std::unexpected(bound.error());
  auto row = sql(app->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SettingsSnapshot>();

  SettingsSnapshot snapshot;
  snapshot.active_model_endpoint_id = app->column_optional_text(0);
  snapshot.tool_policy = stored_tool_policy(app->column_optional_text(1));
  snapshot.document_tools = stored_document_tools(app->column_optional_text(2));
  snapshot.updated_at = app->column_text(3);

  auto endpoints = read_endpoints(tx);
  if (!endpoints) return std::unexpected(endpoints.error());
  snapshot.model_endpoints = std::move(*endpoints);
  auto grants = file_access::read_file_access_grants(tx);
  if (!grants) return std::unexpected(grants.error());
  snapshot.file_access_grants = std::move(*grants);
  auto revisions = read_revisions(tx);
  if (!revisions) return std::unexpected(revisions.error());
  snapshot.section_revisions = *revisions;
  return std::optional<SettingsSnapshot>(std::move(snapshot));
}

// Compare and swap on the section's revision. With 4 stored and 4 expected, the row moves to 5 and
// 5 is returned; with 6 stored and 4 expected, no row matches and the result is a conflict text
// naming 4 and 6.
std::expected<std::uint64_t, std::string> bump_section_revision(Transaction& tx, SettingsSection section,
                                                                std::uint64_t expected, const std::string& time) {
  const std::string name(section_name(section));
  // Creates the row at revision 0 for a section not saved before, so a first save is expected to
  // pass 0. An existing row is left untouched.
  if (auto ensured = run(tx,
                         "INSERT INTO settings_sections (section, revision, updated_at) VALUES (?1, 0, ?2) "
                         "ON CONFLICT(section) DO NOTHING",
                         name, time);
      !ensured)
    return std::unexpected(ensured.error());
  // The largest unsigned value is kept as it is, because adding 1 would wrap round to 0.
  const std::uint64_t next = expected == std::numeric_limits<std::uint64_t>::max() ? expected : expected + 1;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A stored revision never exceeds the column's range, so a larger expected
  // revision can only be a conflict.
  if (expected <= top) {
    if (auto updated = run(tx,
                           "UPDATE settings_sections SET revision = ?1, updated_at = ?2 "
                           "WHERE section = ?3 AND revision = ?4",
                           stored_revision(next), time, name, static_cast<std::int64_t>(expected));
        !updated)
      return std::unexpected(updated.error());
    // One changed row means the expected revision matched. At the top of the range the row is
    // rewritten with the same number and still counts, so the returned value is limited to top in
    // the same way as the stored one.
    if (tx.changes() == 1) return std::min(next, top);
  }
  auto statement = prepare(tx, "SELECT revision FROM settings_sections WHERE section = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql(statement->bind(1, name)); !bound) return std::unexpected(bound.error());
  // The insert at the start guarantees a row here, so this read only has to find out which
  // revision won.
  if (auto row = sql(statement->step_row()); !row) return std::unexpected(row.error());
  const auto actual = static_cast<std::uint64_t>(std::max<std::int64_t>(statement->column_int64(0), 0));
  return std::unexpected(revision_conflict_text(section, expected, actual));
}

// Writes one section and then checks its revision. The rows are already changed when a conflict is
// found, so the caller must roll the transaction back on any error returned from here.
std::expected<SettingsSectionSaveResult, std::string> write_settings_section(Transaction& tx,
                                                                             SettingsSection section,
                                                                             std::uint64_t expected,
                                                                             const SettingsPayload& payload) {
  auto time = utc_timestamp_now();
  if (!time) return std::unexpected(time.error());
  // Both JSON texts are made whichever section is saved, because the insert below may need them to
  // create the app row.
  auto policy_json = json::to_json_string(payload.tool_policy);
  if (!policy_json) return std::unexpected(policy_json.error());
  auto tools_json = json::to_json_string(payload.document_tools);
  if (!tools_json) return std::unexpected(tools_json.error());
  // On the very first save the row takes all its columns from the payload, including those of
  // sections not being saved. Later saves find the row and change nothing here.
  if (auto created = run(tx,
                         "INSERT OR IGNORE INTO app_settings (id, active_model_endpoint_id, tool_policy_json, "
                         "document_tool_settings_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                         kAppRowId, payload.active_model_endpoint_id, *policy_json, *tools_json, *time);
      !created)
    return std::unexpected(created.error());

  SettingsSectionSaveResult result;
  // Starts out as success; the switch replaces it with the outcome of the chosen section. Only the
  // models section fills in endpoint ids in result.
  std::expected<void, std::string> written;
  switch (section) {
    case SettingsSection::models: written = save_models(tx, payload, *time, result); break;
    case SettingsSection::file_access: written = save_grants(tx, payload, *time); break;
    case SettingsSection::tool_policy:
      written = run(tx, "UPDATE app_settings SET tool_policy_json = ?1, updated_at = ?2 WHERE id = ?3", *policy_json,
                    *time, kAppRowId);
      break;
    case SettingsSection::document_tools:
      written = run(tx, "UPDATE app_settings SET document_tool_settings_json = ?1, updated_at = ?2 WHERE id = ?3",
                    *tools_json, *time, kAppRowId);
      break;
  }
  if (!written) return std::unexpected(written.error());
  auto revision = bump_section_revision(tx, section, expected, *time);
  if (!revision) return std::unexpected(revision.error());
  result.revision = *revision;
  return result;
}

std::expected<SettingsSectionSaveResult, std::string> save_settings_section(const db::DbHandle& db,
                                                                            SettingsSection section,
                                                                            std::uint64_t expected,
                                                                            SettingsPayload payload) {
  // The lock is taken for every section, not only file access, and before the transaction starts.
  // It is held until db_write has returned, so the write finishes under it.
  auto guard = file_access::file_policy_write_lock();
  if (!guard) return std::unexpected(guard.error());
  return db::db_write(db, kOpSettingsSectionSave, std::string(section_name(section)),
                      [section, expected, payload = std::move(payload)](Transaction& tx) {
                        return write_settings_section(tx, section, expected, payload);
                      });
}

// Finds owners of endpoint secrets that no longer have a row in model_endpoints, each id once and
// in sorted order. It only reports them and deletes nothing.
std::expected<std::vector<std::string>, std::string> list_orphaned_endpoint_secret_owners(Transaction& tx) {
  auto statement = prepare(tx,
                           "SELECT DISTINCT owner_id FROM secret_refs WHERE owner_type = ?1 "
                           "AND owner_id NOT IN (SELECT id FROM model_endpoints) ORDER BY owner_id");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = sql(statement->bind(1, kEndpointSecretOwnerType)); !bound) return std::unexpected(bound.error());
  std::vector<std::string> out;
  while (true) {
    auto row = sql(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(statement->column_text(0));
  }
  return out;
}

}  // namespace morvane::settings
