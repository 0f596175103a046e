/*
 * Reads which time-driven triggers are due and when the next one will be, records how a firing
 * ended, and keeps the poll state of a trigger. Timestamps are stored as text, so both time
 * queries build a sortable key inside SQL and share one filter for the triggers they consider. The
 * due list hands out records whose updated_at the caller passes back when it marks the firing,
 * which is how a definition changed in between is noticed. Each function runs in one read or write
 * of its own.
 */
#include "triggers/scheduler_queries.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "triggers/trigger_rows.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

// A fixed-width text of the instant a stored timestamp stands for: the
// seconds part, then nine fraction digits. Parsing into a clock value would
// not do: the nanosecond clock ends in 2262, fire times reach 9999.
std::string instant_key_sql(std::string_view text) {
  // The argument is an SQL expression, a column or a parameter, pasted in at each use.
  // "2025-01-01T09:00:00Z" has "Z" at position 20, so its fraction is empty and pads to
  // "000000000"; "2025-01-01T09:00:00.5Z" has length 22, so one digit is taken from position 21
  // and pads to "500000000". Taking length minus 21 characters drops exactly one closing "Z", so
  // the key holds only for texts in UTC form. A NULL gives a NULL key.
  return fmt::format(
      "(substr({0}, 1, 19) || substr(CASE WHEN substr({0}, 20, 1) = '.' THEN substr({0}, 21, length({0}) - 21) "
      "ELSE '' END || '000000000', 1, 9))",
      text);
}

// Both time queries must choose from the same triggers, or the earliest time could belong to one
// the due list leaves out. The alias t has to match the FROM clause of each.
constexpr const char* kScheduledKinds = "t.enabled = 1 AND t.kind IN ('interval', 'schedule', 'polling')";

}  // namespace

const std::string& list_due_sql() {
  // A comparison with NULL is not true in SQL, so triggers without a time need their own IS NULL
  // test. The first sort term is 0 for them and 1 for the others, which puts them in front. The
  // text is built once, on the first call.
  static const std::string sql =
      fmt::format("{} WHERE {} AND (t.next_fire_at IS NULL OR {} <= {}) ORDER BY t.next_fire_at IS NOT NULL, {}",
                  kTriggerSelect, kScheduledKinds, instant_key_sql("t.next_fire_at"), instant_key_sql("?1"),
                  instant_key_sql("t.next_fire_at"));
  return sql;
}

std::expected<std::vector<TriggerRecord>, std::string> list_due_triggers(const db::DbHandle& db,
                                                                         const std::string& now) {
  return db::db_read(db, kOpListDue, now, [now](db::Transaction& tx) -> std::expected<std::vector<TriggerRecord>, std::string> {
    // The pass's time in the stored form, whatever form it came in.
    auto instant = parse_utc_timestamp(now);
    if (!instant) return std::unexpected(std::move(instant.error()));
    // The SQL key ignores an offset: "11:00:00+02:00" would count as 11:00:00 although it means
    // 09:00:00Z. Rewriting the time in UTC first keeps the comparison true.
    auto canonical = format_utc_timestamp(*instant);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return tx.query_rows(list_due_sql(), map_trigger_row, *canonical);
  });
}

std::expected<std::optional<std::string>, std::string> earliest_next_fire(const db::DbHandle& db) {
  return db::db_read(db, kOpEarliestNextFire, "scheduler", [](db::Transaction& tx) {
    static const std::string sql =
        fmt::format("SELECT t.next_fire_at FROM triggers t WHERE {} AND t.next_fire_at IS NOT NULL ORDER BY {} LIMIT 1",
                    kScheduledKinds, instant_key_sql("t.next_fire_at"));
    // No matching row gives an empty optional, so a lack of scheduled triggers is not an error.
    return tx.query_optional(sql, [](const db::Statement& row) { return db::text_column(row, 0); });
  });
}

std::expected<void, std::string> mark_trigger_fired(const db::DbHandle& db, const std::string& trigger_id,
                                                    const std::string& status, const std::optional<std::string>& error,
                                                    const std::optional<std::string>& next_fire_at,
                                                    const std::string& read_updated_at) {
  return db::db_write(db, kOpMarkFired, trigger_id,
                      [trigger_id, status, error, next_fire_at,
                       read_updated_at](db::Transaction& tx) -> std::expected<void, std::string> {
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        // SQL evaluates the right-hand sides against the row as it was, so the
                        // CASE sees the old updated_at although the same statement replaces it.
                        // The status fields are written either way. Mind the binding order: ?4 is
                        // read_updated_at and ?5 is next_fire_at, the reverse of the parameter
                        // list.
                        return tx.run(
                            "UPDATE triggers SET last_fired_at = ?1, last_status = ?2, last_error = ?3, "
                            "next_fire_at = CASE WHEN updated_at = ?4 THEN ?5 ELSE next_fire_at END, updated_at = ?1 "
                            "WHERE id = ?6",
                            *now, status, error, read_updated_at, next_fire_at, trigger_id);
                      });
}

std::expected<TriggerPollState, std::string> load_trigger_poll_state(const db::DbHandle& db,
                                                                    const std::string& trigger_id) {
  return db::db_read(db, kOpPollStateLoad, trigger_id,
                     [trigger_id](db::Transaction& tx) -> std::expected<TriggerPollState, std::string> {
                       auto row = tx.query_optional(
                           "SELECT cursor_json, response_hash FROM trigger_poll_state WHERE trigger_id = ?1",
                           [](const db::Statement& row) -> std::expected<TriggerPollState, std::string> {
                             db::RowColumns columns(row);
                             TriggerPollState state{columns.optional_text(0), columns.optional_text(1)};
                             return columns.finish(std::move(state));
                           },
                           trigger_id);
                       if (!row) return std::unexpected(std::move(row.error()));
                       // A trigger that was never polled has no row and gets a state with both
                       // values absent, the same as a row with two NULLs.
                       return row->value_or(TriggerPollState{});
                     });
}

std::expected<void, std::string> save_trigger_poll_state(const db::DbHandle& db, const std::string& trigger_id,
                                                         std::optional<std::string> cursor_json,
                                                         std::optional<std::string> response_hash) {
  return db::db_write(db, kOpPollStateSave, trigger_id,
                      [trigger_id, cursor_json = std::move(cursor_json),
                       response_hash = std::move(response_hash)](db::Transaction& tx) -> std::expected<void, std::string> {
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        // One row per trigger: the first poll inserts it and later ones overwrite
                        // all its values, so checked_at moves on even when the cursor and hash
                        // stay the same.
                        return tx.run(
                            "INSERT INTO trigger_poll_state (trigger_id, cursor_json, response_hash, checked_at) "
                            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(trigger_id) DO UPDATE SET "
                            "cursor_json = excluded.cursor_json, response_hash = excluded.response_hash, "
                            "checked_at = excluded.checked_at",
                            trigger_id, cursor_json, response_hash, *now);
                      });
}

}  // namespace morvane::triggers
