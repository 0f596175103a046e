/*
 * Reads and writes the settings tables inside a transaction that the caller supplies or that
 * `save_settings_section` opens. A load joins the "app" row, the endpoints, the grants and the
 * section revisions into one snapshot, without API keys. A save makes sure the "app" row exists,
 * writes the rows of one section and moves that section's revision on last. A revision conflict
 * therefore shows up after rows were already changed, and the code relies on the returned error
 * rolling the transaction back.
 */
#include "settings/detail/settings_storage.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_policy_lock.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"
#include "file_access/file_access_grant_storage.hpp"

namespace morvane::settings {
namespace {

using db::Statement;
using db::Transaction;
using Done = std::expected<void, std::string>;

// Id of the one `app_settings` row that the statements below read and update.
constexpr const char* kAppRowId = "app";

// Revisions are INTEGER columns; the top of their range does not grow.
std::int64_t stored_revision(std::uint64_t revision) {
  // A plain cast of a larger value would turn negative. With the clamp, 18446744073709551615 is
  // stored as 9223372036854775807.
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(revision, top));
}

// An unreadable stored record is not an error: the defaults apply.
ToolPolicySettingsRecord stored_tool_policy(const std::optional<std::string>& text) {
  if (text) {
    if (auto record = json::from_json_text<ToolPolicySettingsRecord>(*text)) {
      // Only the zero is replaced; the other fields of the stored record are kept.
      if (record->model_budget.context_tokens == 0) record->model_budget.context_tokens = model::default_context_tokens;
      return *record;
    }
  }
  return default_tool_policy_settings();
}

// Absent text and text that does not parse both end in the defaults, so a damaged column cannot
// block the load of the other settings.
DocumentToolSettingsRecord stored_document_tools(const std::optional<std::string>& text) {
  if (text) {
    if (auto record = json::from_json_text<DocumentToolSettingsRecord>(*text)) return *record;
  }
  return default_document_tool_settings();
}

// The column numbers follow the SELECT list in `read_endpoints`; a column added or moved there
// must be changed here too. The API key is not among them and is filled in later by the loader.
ModelEndpointRecord endpoint_row(const Statement& row) {
  ModelEndpointRecord record;
  record.id = row.column_text(0);
  record.name = row.column_text(1);
  record.provider = row.column_text(2);
  record.protocol = row.column_text(3);
  record.base_url = row.column_optional_text(4);
  record.model = row.column_optional_text(5);
  record.api_version = row.column_optional_text(6);
  record.auth_kind = row.column_text(7);
  record.config_json = row.column_text(8);
  record.enabled = row.column_int64(9) != 0;
  record.managed_by = row.column_optional_text(10);
  record.managed_resource_id = row.column_optional_text(11);
  record.locked = row.column_int64(12) != 0;
  record.created_at = row.column_text(13);
  record.updated_at = row.column_text(14);
  return record;
}

// Endpoints inserted by one save share the same `created_at`, so `rowid` breaks the tie and keeps
// the order stable. Of two endpoints inserted together, the later one is listed first.
std::expected<std::vector<ModelEndpointRecord>, std::string> read_endpoints(Transaction& tx) {
  return tx.query_rows(
      "SELECT id, name, provider, protocol, base_url, model, api_version, auth_kind, config_json, "
      "enabled, managed_by, managed_resource_id, locked, created_at, updated_at "
      "FROM model_endpoints ORDER BY created_at DESC, rowid DESC",
      endpoint_row);
}

// A section without a row keeps the initial value that `SectionRevisions` gives it.
std::expected<SectionRevisions, std::string> read_revisions(Transaction& tx) {
  auto rows = tx.query_rows("SELECT section, revision FROM settings_sections", [](const Statement& row) {
    // A negative stored value counts as 0; cast directly, -1 would become 18446744073709551615.
    return std::pair{section_from_name(row.column_text(0)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int64(1), 0))};
  });
  if (!rows) return std::unexpected(rows.error());
  SectionRevisions revisions;
  for (const auto& [section, revision] : *rows) {
    // A row with an unrecognised section name is skipped instead of failing the load.
    if (!section) continue;
    switch (*section) {
      case SettingsSection::models: revisions.models = revision; break;
      case SettingsSection::file_access: revisions.file_access = revision; break;
      case SettingsSection::tool_policy: revisions.tool_policy = revision; break;
      case SettingsSection::document_tools: revisions.document_tools = revision; break;
    }
  }
  return revisions;
}

// Upserts the payload's endpoints, then removes stored ones that the payload leaves out, then sets
// the active endpoint. The order matters: the last two steps both test against
// `result.endpoint_ids`, which the first step fills.
std::expected<void, std::string> save_models(Transaction& tx, const SettingsPayload& payload, const std::string& time,
                                             SettingsSectionSaveResult& result) {
  struct Existing {
    std::string id;
    std::optional<std::string> managed_by;
  };
  auto existing = tx.query_rows("SELECT id, managed_by FROM model_endpoints", [](const Statement& row) {
    return Existing{row.column_text(0), row.column_optional_text(1)};
  });
  if (!existing) return std::unexpected(existing.error());
  for (const ModelEndpointEntry& entry : payload.model_endpoints) {
    std::string id = entry.id ? *entry.id : new_prefixed_id(kModelEndpointIdPrefix);
    // `?14` supplies both timestamps of a new row. The update branch leaves `created_at` out, so
    // an edited endpoint keeps its creation time and with it its place in the list.
    if (Done upserted = tx.run(
            "INSERT INTO model_endpoints (id, name, provider, protocol, base_url, model, api_version, auth_kind, "
            "config_json, enabled, managed_by, managed_resource_id, locked, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14) "
            "ON CONFLICT(id) DO UPDATE SET name=excluded.name, provider=excluded.provider, protocol=excluded.protocol, "
            "base_url=excluded.base_url, model=excluded.model, api_version=excluded.api_version, "
            "auth_kind=excluded.auth_kind, config_json=excluded.config_json, enabled=excluded.enabled, "
            "managed_by=excluded.managed_by, managed_resource_id=excluded.managed_resource_id, locked=excluded.locked, "
            "updated_at=excluded.updated_at",
            id, entry.name, entry.provider, entry.protocol, entry.base_url, entry.model, entry.api_version,
            entry.auth_kind, entry.config_json, entry.enabled, entry.managed_by, entry.managed_resource_id,
            entry.locked, time);
        !upserted)
      return upserted;
    // Ids are appended in payload order, so index 2 here is the stored id of payload entry 2. This
    // is how a caller learns an id generated for an entry that came without one.
    result.endpoint_ids.push_back(std::move(id));
  }
  for (const Existing& row : *existing) {
    if (std::find(result.endpoint_ids.begin(), result.endpoint_ids.end(), row.id) != result.endpoint_ids.end())
      continue;
    // Endpoints managed by "enterprise" survive a save that does not mention them. A row with no
    // `managed_by` compares unequal here and is removed.
    if (row.managed_by == "enterprise") continue;
    if (Done deleted = tx.run("DELETE FROM model_endpoints WHERE id = ?1", row.id); !deleted) return deleted;
    result.removed_endpoint_ids.push_back(row.id);
  }
  // The active id is kept only if it belongs to an endpoint of this save; otherwise NULL is stored
  // and no endpoint is active.
  std::optional<std::string> active;
  if (payload.active_model_endpoint_id &&
      std::find(result.endpoint_ids.begin(), result.endpoint_ids.end(), *payload.active_model_endpoint_id) !=
          result.endpoint_ids.end())
    active = payload.active_model_endpoint_id;
  return tx.run("UPDATE app_settings SET active_model_endpoint_id = ?1, updated_at = ?2 WHERE id = ?3", active, time,
                kAppRowId);
}

// Every grant of the payload is stored as sent (id, path, tier). A grant
// without an id takes over the id of the stored grant on its path; a path
// stored under another id passes to the payload's grant; stored grants the
// payload no longer holds are removed.
std::expected<void, std::string> save_grants(Transaction& tx, const SettingsPayload& payload, const std::string& time) {
  // Ids already written by this save. They expose a repeated id and, at the end, tell which stored
  // grants to keep.
  std::set<std::string> kept;
  for (const FileAccessGrantEntry& entry : payload.file_access_grants) {
    std::string id;
    if (entry.id) {
      id = *entry.id;
    } else {
      // The lookup sees the changes of earlier entries. If grant A is stored on /x and the first
      // entry moves A to /y, a second entry for /x without an id finds nothing and gets a new id.
      auto stored = tx.query_optional("SELECT id FROM file_access_grants WHERE path = ?1",
                                      [](const Statement& row) { return row.column_text(0); }, entry.path);
      if (!stored) return std::unexpected(stored.error());
      id = *stored ? std::move(**stored) : new_prefixed_id(kFileGrantIdPrefix);
    }
    // The clash can also come from a taken-over id. With A stored on /x, an entry for /x without
    // an id becomes A, and a later entry that names A for /y fails here.
    if (kept.contains(id)) return std::unexpected(fmt::format(kGrantIdDuplicated, id));
    // The upsert below resolves conflicts on `id` only, so another row holding this path has to go
    // first. When A on /x and B on /y swap paths, writing A to /y deletes B, and B's own entry
    // then inserts it again on /x with a new `created_at`.
    if (Done released = tx.run("DELETE FROM file_access_grants WHERE path = ?1 AND id <> ?2", entry.path, id);
        !released)
      return released;
    if (Done upserted = tx.run(
            "INSERT INTO file_access_grants (id, path, display_path, kind, recursive, created_at, "
            "updated_at, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
            "ON CONFLICT(id) DO UPDATE SET path=excluded.path, display_path=excluded.display_path, "
            "kind=excluded.kind, recursive=excluded.recursive, updated_at=excluded.updated_at, tier=excluded.tier",
            id, entry.path, entry.display_path, entry.kind, entry.recursive, time,
            std::string(json::enum_text(entry.tier)));
        !upserted)
      return upserted;
    kept.insert(std::move(id));
  }
  // The table now holds the payload's grants and any leftovers. An empty payload keeps no id, so
  // it removes every stored grant.
  auto stored = tx.query_rows("SELECT id FROM file_access_grants", [](const Statement& row) { return row.column_text(0); });
  if (!stored) return std::unexpected(stored.error());
  for (const std::string& id : *stored) {
    if (kept.contains(id)) continue;
    if (Done deleted = tx.run("DELETE FROM file_access_grants WHERE id = ?1", id); !deleted) return deleted;
  }
  // Grants live in their own table, so the "app" row is touched to make the snapshot's
  // `updated_at` reflect this save.
  return tx.run("UPDATE app_settings SET updated_at = ?1 WHERE id = ?2", time, kAppRowId);
}

}  // namespace

// The conflict class comes first, set off by a bar, so the text starts with "revision.conflict|"
// and ends, for example, with "expected 3, actual 5."
std::string revision_conflict_text(SettingsSection section, std::uint64_t expected, std::uint64_t actual) {
  return fmt::format(kRevisionConflict, kRevisionConflictClass, section_name(section), expected, actual);
}

std::expected<std::optional<SettingsSnapshot>, std::string> read_settings_snapshot(Transaction& tx) {
  auto app = tx.query_optional(
      "SELECT active_model_endpoint_id, tool_policy_json, document_tool_settings_json, updated_at "
      "FROM app_settings WHERE id = ?1",
      [](const Statement& row) {
        SettingsSnapshot snapshot;
        snapshot.active_model_endpoint_id = row.column_optional_text(0);
        snapshot.tool_policy = stored_tool_policy(row.column_optional_text(1));
        snapshot.document_tools = stored_document_tools(row.column_optional_text(2));
        snapshot.updated_at = row.column_text(3);
        return snapshot;
      },
      kAppRowId);
  if (!app) return std::unexpected(app.error());
  // A missing row is a success with an empty optional, which callers must tell apart from an
  // error. The other tables are not read in that case.
  if (!*app) return std::optional<SettingsSnapshot>();
  // This reference points into `app`, so `app` must stay in place until the final move.
  SettingsSnapshot& snapshot = **app;

  auto endpoints = read_endpoints(tx);
  if (!endpoints) return std::unexpected(endpoints.error());
  snapshot.model_endpoints = std::move(*endpoints);
  auto grants = file_access::read_file_access_grants(tx);
  if (!grants) return std::unexpected(grants.error());
  snapshot.file_access_grants = std::move(*grants);
  auto revisions = read_revisions(tx);
  if (!revisions) return std::unexpected(revisions.error());
  snapshot.section_revisions = *revisions;
  return std::move(*app);
}

// Works as a compare-and-set: the update matches only while the stored revision still equals
// `expected`. With 4 stored, expecting 4 stores and returns 5, while expecting 3 changes no row
// and yields the conflict text with actual 4.
std::expected<std::uint64_t, std::string> bump_section_revision(Transaction& tx, SettingsSection section,
                                                                std::uint64_t expected, const std::string& time) {
  const std::string name(section_name(section));
  // Creates the row at revision 0 for a section never saved before, so a first save that expects 0
  // finds something to match. An existing row is left as it is.
  if (Done ensured = tx.run("INSERT INTO settings_sections (section, revision, updated_at) VALUES (?1, 0, ?2) "
                            "ON CONFLICT(section) DO NOTHING",
                            name, time);
      !ensured)
    return std::unexpected(ensured.error());
  // Adding 1 to the largest value would wrap round to 0.
  const std::uint64_t next = expected == std::numeric_limits<std::uint64_t>::max() ? expected : expected + 1;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A stored revision never exceeds the column's range, so a larger expected
  // revision can only be a conflict.
  if (expected <= top) {
    if (Done updated = tx.run("UPDATE settings_sections SET revision = ?1, updated_at = ?2 "
                              "WHERE section = ?3 AND revision = ?4",
                              stored_revision(next), time, name, static_cast<std::int64_t>(expected));
        !updated)
      return std::unexpected(updated.error());
    // The count belongs to the statement just run, so no other statement may come between. The
    // minimum mirrors the clamp in `stored_revision`, so the returned revision equals the stored
    // one even at the top of the range.
    if (tx.changes() == 1) return std::min(next, top);
  }
  auto actual = tx.query_one(
      "SELECT revision FROM settings_sections WHERE section = ?1",
      [](const Statement& row) { return static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int64(0), 0)); },
      name);
  if (!actual) return std::unexpected(actual.error());
  return std::unexpected(revision_conflict_text(section, expected, *actual));
}

std::expected<SettingsSectionSaveResult, std::string> write_settings_section(Transaction& tx,
                                                                             SettingsSection section,
                                                                             std::uint64_t expected,
                                                                             const SettingsPayload& payload) {
  // One timestamp serves every row that this save touches.
  auto time = utc_timestamp_now();
  if (!time) return std::unexpected(time.error());
  // Both texts are built whatever the section is, because creating a missing "app" row needs both.
  auto policy_json = json::to_json_string(payload.tool_policy);
  if (!policy_json) return std::unexpected(policy_json.error());
  auto tools_json = json::to_json_string(payload.document_tools);
  if (!tools_json) return std::unexpected(tools_json.error());
  // On the first save the row takes the policy, tools and active endpoint from the payload, even
  // if another section is being saved. If the row exists, this does nothing and only the chosen
  // section is written below.
  if (Done created = tx.run("INSERT OR IGNORE INTO app_settings (id, active_model_endpoint_id, tool_policy_json, "
                            "document_tool_settings_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                            kAppRowId, payload.active_model_endpoint_id, *policy_json, *tools_json, *time);
      !created)
    return std::unexpected(created.error());

  SettingsSectionSaveResult result;
  std::expected<void, std::string> written;
  switch (section) {
    case SettingsSection::models: written = save_models(tx, payload, *time, result); break;
    case SettingsSection::file_access: written = save_grants(tx, payload, *time); break;
    case SettingsSection::tool_policy:
      written = tx.run("UPDATE app_settings SET tool_policy_json = ?1, updated_at = ?2 WHERE id = ?3", *policy_json,
                       *time, kAppRowId);
      break;
    case SettingsSection::document_tools:
      written = tx.run("UPDATE app_settings SET document_tool_settings_json = ?1, updated_at = ?2 WHERE id = ?3",
                       *tools_json, *time, kAppRowId);
      break;
  }
  if (!written) return std::unexpected(written.error());
  // Runs after the section's rows are written, in the same transaction, so the rows and their new
  // revision belong together.
  auto revision = bump_section_revision(tx, section, expected, *time);
  if (!revision) return std::unexpected(revision.error());
  result.revision = *revision;
  return result;
}

std::expected<SettingsSectionSaveResult, std::string> save_settings_section(const db::DbHandle& db,
                                                                            SettingsSection section,
                                                                            std::uint64_t expected,
                                                                            SettingsPayload payload) {
  // The guard lives until the function returns, so the lock is taken before the write starts and
  // covers all of it, for every section.
  auto guard = file_access::file_policy_write_lock();
  if (!guard) return std::unexpected(guard.error());
  return db::db_write(db, kOpSettingsSectionSave, std::string(section_name(section)),
                      [section, expected, payload = std::move(payload)](Transaction& tx) {
                        return write_settings_section(tx, section, expected, payload);
                      });
}

// An owner with several secret references is listed once. With references for e1 and e2 and only
// e1 still stored, the result is e2.
std::expected<std::vector<std::string>, std::string> list_orphaned_endpoint_secret_owners(Transaction& tx) {
  return tx.query_rows("SELECT DISTINCT owner_id FROM secret_refs WHERE owner_type = ?1 "
                       "AND owner_id NOT IN (SELECT id FROM model_endpoints) ORDER BY owner_id",
                       [](const Statement& row) { return row.column_text(0); }, kEndpointSecretOwnerType);
}

}  // namespace morvane::settings
