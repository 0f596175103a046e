/*
 * Stores, changes, deletes and reads trigger definitions. A save checks and encodes its input
 * first and then inserts or updates in one statement, while the enable and delete operations use
 * the number of changed rows to detect an unknown id. Saving and enabling read the row back within
 * the same transaction, so the caller gets what is stored, including the binding count. All reads
 * go through one select and one mapper, whose column order must agree.
 */
#include "triggers/trigger_rows.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "triggers/detail/json_column.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

std::string trigger_not_found(const std::string& id) { return fmt::format(fmt::runtime(kTriggerNotFound), id); }

// The row read back inside the write that changed it.
std::expected<TriggerRecord, std::string> read_back_trigger(db::Transaction& tx, const std::string& id) {
  auto record = query_trigger_row(tx, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(trigger_not_found(id));
  return std::move(**record);
}

}  // namespace

// The indexes 0 to 11 follow kTriggerSelect, although the fields are not filled in that order.
// Adding a column means changing the select and these numbers together.
std::expected<TriggerRecord, std::string> map_trigger_row(const db::Statement& row) {
  db::RowColumns columns(row);
  TriggerRecord record;
  // The configuration first: a row whose JSON does not parse fails on it.
  record.config = detail::json_column(columns, 3);
  record.id = columns.text(0);
  record.name = columns.text(1);
  record.kind = columns.text(2);
  // The flag is stored as an integer, and any value other than 0 reads as enabled.
  record.enabled = columns.int64(4) != 0;
  record.last_fired_at = columns.optional_text(5);
  record.next_fire_at = columns.optional_text(6);
  record.last_status = columns.optional_text(7);
  record.last_error = columns.optional_text(8);
  record.created_at = columns.text(9);
  record.updated_at = columns.text(10);
  record.connected_process_count = columns.int64(11);
  return columns.finish(std::move(record));
}

// Works inside the caller's transaction, so it sees rows that the same transaction has just
// written.
std::expected<std::optional<TriggerRecord>, std::string> query_trigger_row(db::Transaction& tx,
                                                                           const std::string& id) {
  return tx.query_optional(std::string(kTriggerSelect) + " WHERE t.id = ?1", map_trigger_row, id);
}

// The checks run in the order kind, name, configuration, clock, and the first failure is the one
// reported. The next fire time is stored as given, so passing none on an update clears the one
// already there.
std::expected<TriggerRecord, std::string> save_trigger_row(const db::DbHandle& db, const TriggerSaveInput& input,
                                                           const std::optional<std::string>& next_fire_at) {
  if (!is_trigger_kind(input.kind)) return std::unexpected(fmt::format(fmt::runtime(kUnsupportedTriggerKind), input.kind));
  // The trimmed name is what gets stored: "  Nightly " becomes "Nightly", and a name of nothing
  // but whitespace ends up empty and is refused.
  std::string name(trim_unicode_whitespace(input.name));
  if (name.empty()) return std::unexpected(std::string(kTriggerNameEmpty));
  auto config = json::to_json_string(input.config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // A supplied id need not exist yet; if no row has it, the statement below creates the trigger
  // under that id.
  std::string id = input.id ? *input.id : new_prefixed_id("trig");
  return db::db_write(
      db, kOpTriggerSave, id,
      [id, name = std::move(name), kind = input.kind, config = std::move(*config), enabled = input.enabled,
       next_fire_at, now = std::move(*now)](db::Transaction& tx) -> std::expected<TriggerRecord, std::string> {
        // Parameter 7 fills both timestamps on insert, but the update branch leaves created_at
        // out. A trigger created at 10:00 and saved again at 11:00 therefore keeps 10:00 as
        // created_at and gets 11:00 as updated_at.
        auto saved = tx.run(
            "INSERT INTO triggers (id, name, kind, config_json, enabled, next_fire_at, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
            "kind = excluded.kind, config_json = excluded.config_json, enabled = excluded.enabled, "
            "next_fire_at = excluded.next_fire_at, updated_at = excluded.updated_at",
            id, name, kind, config, enabled, next_fire_at, now);
        if (!saved) return std::unexpected(std::move(saved.error()));
        return read_back_trigger(tx, id);
      });
}

// The next fire time stays as it was, so switching a trigger on or off here does not reschedule
// it. updated_at moves even when the flag already had the requested value.
std::expected<TriggerRecord, std::string> set_trigger_row_enabled(const db::DbHandle& db, const std::string& id,
                                                                  bool enabled) {
  return db::db_write(db, kOpTriggerSetEnabled, id,
                      [id, enabled](db::Transaction& tx) -> std::expected<TriggerRecord, std::string> {
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        auto set = tx.run("UPDATE triggers SET enabled = ?1, updated_at = ?2 WHERE id = ?3", enabled,
                                          *now, id);
                        if (!set) return std::unexpected(std::move(set.error()));
                        // Must come straight after the update, before another statement can alter
                        // the count. Zero changed rows means that no trigger has this id.
                        if (tx.changes() == 0) return std::unexpected(trigger_not_found(id));
                        return read_back_trigger(tx, id);
                      });
}

// The statement names only the triggers table, so what becomes of bindings, poll state and events
// rests on the database schema and not on code here. Deleting the same id a second time returns
// the not-found error.
std::expected<void, std::string> delete_trigger_row(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, kOpTriggerDelete, id, [id](db::Transaction& tx) -> std::expected<void, std::string> {
    auto deleted = tx.run("DELETE FROM triggers WHERE id = ?1", id);
    if (!deleted) return deleted;
    if (tx.changes() == 0) return std::unexpected(trigger_not_found(id));
    return {};
  });
}

// A missing trigger is an error here, not an empty result; callers that want to treat absence as
// normal use query_trigger_row.
std::expected<TriggerRecord, std::string> load_trigger_row(const db::DbHandle& db, const std::string& id) {
  return db::db_read(db, kOpTriggerLoad, id, [id](db::Transaction& tx) { return read_back_trigger(tx, id); });
}

std::expected<std::vector<TriggerRecord>, std::string> list_trigger_rows(const db::DbHandle& db) {
  return db::db_read(db, kOpTriggerList, "all", [](db::Transaction& tx) {
    // Descending order puts enabled (1) before disabled (0), so an enabled "beta" comes before a
    // disabled "Alpha". Names that differ only in ASCII case, such as "Sync" and "sync", tie and
    // fall back to the latest update.
    return tx.query_rows(std::string(kTriggerSelect) + " ORDER BY t.enabled DESC, LOWER(t.name), t.updated_at DESC",
                         map_trigger_row);
  });
}

}  // namespace morvane::triggers
