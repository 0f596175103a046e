/*
 * Creates trigger events and reads them back singly or as lists. The reads share one joined select
 * and one row mapper, so the select's column order and the mapper's indexes must change together.
 * An insert ends by reading its row inside the same transaction, which gives the caller the stored
 * form along with the joined trigger name and process title. A single load treats a missing row as
 * an error, while the list reads return an empty list.
 */
#include "triggers/trigger_events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "triggers/detail/json_column.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

std::string event_not_found(const std::string& id) { return fmt::format(fmt::runtime(kTriggerEventNotFound), id); }

// Turns the empty optional of query_trigger_event_row into the not-found error, for callers that
// need the row to exist. The double dereference goes through the result and then the optional.
std::expected<TriggerEventRecord, std::string> read_back_event(db::Transaction& tx, const std::string& id) {
  auto record = query_trigger_event_row(tx, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(event_not_found(id));
  return std::move(**record);
}

}  // namespace

// The indexes 0 to 17 follow the column order of kTriggerEventSelect; a column added in the middle
// shifts every index after it. Trigger name and process title come from left joins, so they are
// absent when the joined row is gone. The call to finish decides whether the caller gets the
// record or an error.
std::expected<TriggerEventRecord, std::string> map_trigger_event_row(const db::Statement& row) {
  db::RowColumns columns(row);
  TriggerEventRecord record;
  record.id = columns.text(0);
  record.trigger_id = columns.optional_text(1);
  record.binding_id = columns.optional_text(2);
  record.trigger_name = columns.optional_text(3);
  record.process_id = columns.optional_text(4);
  record.process_title = columns.optional_text(5);
  record.process_version = columns.optional_text(6);
  record.process_run_id = columns.optional_text(7);
  record.status = columns.text(8);
  record.source_kind = columns.text(9);
  record.source_event_name = columns.optional_text(10);
  record.payload = detail::optional_json_column(columns, 11);
  record.error = columns.optional_text(12);
  record.origin_trigger_event_id = columns.optional_text(13);
  record.origin_process_run_id = columns.optional_text(14);
  record.created_at = columns.text(15);
  record.dispatched_at = columns.optional_text(16);
  record.finished_at = columns.optional_text(17);
  return columns.finish(std::move(record));
}

// Takes an open transaction instead of a handle, so it can run within another operation and see
// that operation's own changes. A missing id gives an empty optional, not an error.
std::expected<std::optional<TriggerEventRecord>, std::string> query_trigger_event_row(db::Transaction& tx,
                                                                                     const std::string& id) {
  return tx.query_optional(std::string(kTriggerEventSelect) + " WHERE e.id = ?1", map_trigger_event_row, id);
}

// The payload is turned into text before the write begins, so a payload that cannot be encoded
// fails without touching the database.
std::expected<TriggerEventRecord, std::string> insert_trigger_event(const db::DbHandle& db,
                                                                    const NewTriggerEvent& event) {
  std::string id = new_prefixed_id("tevt");
  std::optional<std::string> payload;
  if (event.payload) {
    auto text = json::to_json_string(*event.payload);
    if (!text) return std::unexpected(std::move(text.error()));
    payload = std::move(*text);
  }
  // The callback owns copies of the id, event and payload text, so it does not depend on how long
  // the caller's arguments live.
  return db::db_write(
      db, kOpEventInsert, id,
      [id, event, payload = std::move(payload)](db::Transaction& tx) -> std::expected<TriggerEventRecord, std::string> {
        auto now = utc_timestamp_now();
        if (!now) return std::unexpected(std::move(now.error()));
        // Run id, error, dispatch time and finish time are not named here, so a new event starts
        // with the column defaults for them.
        auto inserted = tx.run(
            "INSERT INTO trigger_events (id, trigger_id, binding_id, process_id, process_version, status, "
            "source_kind, source_event_name, payload_json, origin_trigger_event_id, origin_process_run_id, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            id, event.trigger_id, event.binding_id, event.process_id, event.process_version, event.status,
            event.source_kind, event.source_event_name, payload, event.origin_trigger_event_id,
            event.origin_process_run_id, *now);
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        return read_back_event(tx, id);
      });
}

std::expected<TriggerEventRecord, std::string> load_trigger_event(const db::DbHandle& db, const std::string& id) {
  return db::db_read(db, kOpEventLoad, id, [id](db::Transaction& tx) { return read_back_event(tx, id); });
}

std::expected<std::vector<TriggerEventRecord>, std::string> list_trigger_event_records(
    const db::DbHandle& db, const std::optional<std::string>& trigger_id) {
  // The leading space matters, since this text is joined directly to the select or to its WHERE
  // clause. Only the constant limit is formatted in; the trigger id is bound as a parameter.
  const std::string limit = fmt::format(" ORDER BY e.created_at DESC LIMIT {}", kTriggerEventListLimit);
  // The word "all" is only the key given to db_read; whether rows are filtered depends on the
  // optional itself. An id with no events gives an empty list.
  return db::db_read(db, kOpEventList, trigger_id.value_or("all"), [trigger_id, limit](db::Transaction& tx) {
    if (!trigger_id) return tx.query_rows(std::string(kTriggerEventSelect) + limit, map_trigger_event_row);
    return tx.query_rows(std::string(kTriggerEventSelect) + " WHERE e.trigger_id = ?1" + limit, map_trigger_event_row,
                         *trigger_id);
  });
}

// For these events the origin id column is matched against the delivery id. Unlike the general
// list there is no row limit, so the whole delivery is returned.
std::expected<std::vector<TriggerEventRecord>, std::string> list_remote_delivery_events(const db::DbHandle& db,
                                                                                       const std::string& delivery_id) {
  return db::db_read(db, kOpEventListRemoteDelivery, delivery_id, [delivery_id](db::Transaction& tx) {
    return tx.query_rows(std::string(kTriggerEventSelect) +
                             " WHERE e.source_kind = 'remote' AND e.origin_trigger_event_id = ?1 ORDER BY e.created_at",
                         map_trigger_event_row, delivery_id);
  });
}

}  // namespace morvane::triggers
