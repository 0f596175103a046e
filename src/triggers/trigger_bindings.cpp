/*
 * Stores, deletes and reads the bindings that link a trigger to a process. The reads share one
 * select and one row mapper, so a binding looks the same whether it comes from a save, a lookup or
 * a list. The functions that take a transaction run inside a caller's read or write; those that
 * take a handle open their own. A save checks and serializes its input first, then writes the row
 * and reads it back in the same write.
 */
#include "triggers/trigger_bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "triggers/detail/json_column.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::triggers {
namespace {

std::string binding_not_found(const std::string& id) { return fmt::format(fmt::runtime(kBindingNotFound), id); }

}  // namespace

// An exact, case-sensitive match against the list of policies. The combined trigger save calls it
// too, so that its early check and the one in save_trigger_binding cannot disagree.
bool is_concurrency_policy(std::string_view policy) {
  return std::find(std::begin(kConcurrencyPolicies), std::end(kConcurrencyPolicies), policy) !=
         std::end(kConcurrencyPolicies);
}

std::expected<TriggerBindingRecord, std::string> map_trigger_binding_row(const db::Statement& row) {
  // The numbers are column positions in kBindingSelect, so a column added or moved there must be
  // changed here as well. No field is checked on the way; finish is the one place where this
  // mapper can return an error instead of the record.
  db::RowColumns columns(row);
  TriggerBindingRecord record;
  record.id = columns.text(0);
  record.trigger_id = columns.text(1);
  record.process_id = columns.text(2);
  record.process_title = columns.text(3);
  record.process_version = columns.optional_text(4);
  record.start_input_values = detail::optional_json_column(columns, 5);
  record.concurrency_policy = columns.text(6);
  record.enabled = columns.int64(7) != 0;
  record.created_at = columns.text(8);
  record.updated_at = columns.text(9);
  return columns.finish(std::move(record));
}

std::expected<std::optional<TriggerBindingRecord>, std::string> query_trigger_binding_row(db::Transaction& tx,
                                                                                         const std::string& id) {
  return tx.query_optional(std::string(kBindingSelect) + " WHERE b.id = ?1", map_trigger_binding_row, id);
}

std::expected<std::vector<TriggerBindingRecord>, std::string> query_trigger_bindings_for_trigger(
    db::Transaction& tx, const std::string& trigger_id) {
  // The title comes from the joined process, so renaming a process can change the order of the
  // list. Bindings whose titles fold to the same text fall back to their creation time.
  return tx.query_rows(std::string(kBindingSelect) + " WHERE b.trigger_id = ?1 ORDER BY LOWER(p.title), b.created_at ASC",
                       map_trigger_binding_row, trigger_id);
}

std::expected<TriggerBindingRecord, std::string> save_trigger_binding(const db::DbHandle& db,
                                                                      const records::TriggerBindingSaveInput& input) {
  if (!is_concurrency_policy(input.concurrency_policy))
    return std::unexpected(fmt::format(fmt::runtime(kUnsupportedConcurrencyPolicy), input.concurrency_policy));
  // Stays empty when no start inputs are given, and the column then becomes NULL. Serializing
  // happens before the write begins, so values that cannot be turned into text touch no row.
  std::optional<std::string> start_inputs;
  if (input.start_input_values) {
    auto text = json::to_json_string(*input.start_input_values);
    if (!text) return std::unexpected(std::move(text.error()));
    start_inputs = std::move(*text);
  }
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // A given id may name an existing binding, which is then updated, or a new one, which is
  // inserted under that id.
  std::string id = input.id ? *input.id : new_prefixed_id("tbind");
  return db::db_write(
      db, kOpBindingSave, id,
      [id, input, start_inputs = std::move(start_inputs),
       now = std::move(*now)](db::Transaction& tx) -> std::expected<TriggerBindingRecord, std::string> {
        // ?8 fills both created_at and updated_at on an insert. The conflict branch leaves
        // created_at out, so an update moves only updated_at. trigger_id is among the replaced
        // columns, so saving a known id under another trigger moves the binding there.
        auto saved = tx.run(
            "INSERT INTO process_trigger_bindings (id, trigger_id, process_id, process_version, "
            "start_input_values_json, concurrency_policy, enabled, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(id) DO UPDATE SET "
            "trigger_id = excluded.trigger_id, process_id = excluded.process_id, "
            "process_version = excluded.process_version, start_input_values_json = excluded.start_input_values_json, "
            "concurrency_policy = excluded.concurrency_policy, enabled = excluded.enabled, "
            "updated_at = excluded.updated_at",
            id, input.trigger_id, input.process_id, input.process_version, start_inputs, input.concurrency_policy,
            input.enabled, now);
        if (!saved) return std::unexpected(std::move(saved.error()));
        // The input has no process title, so the record is read back through the join. Doing so
        // inside the same write returns the row just written, before another write can change it.
        auto record = query_trigger_binding_row(tx, id);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(binding_not_found(id));
        return std::move(**record);
      });
}

std::expected<void, std::string> delete_trigger_binding(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, kOpBindingDelete, id, [id](db::Transaction& tx) -> std::expected<void, std::string> {
    auto deleted = tx.run("DELETE FROM process_trigger_bindings WHERE id = ?1", id);
    if (!deleted) return deleted;
    // A DELETE that matches nothing succeeds in SQL; the change count is what turns an unknown id
    // into an error. A second delete of the same binding therefore fails.
    if (tx.changes() == 0) return std::unexpected(binding_not_found(id));
    return {};
  });
}

std::expected<std::optional<TriggerBindingRecord>, std::string> load_trigger_binding(const db::DbHandle& db,
                                                                                    const std::string& id) {
  // The id is captured by value, so the callback does not depend on the caller's string.
  return db::db_read(db, kOpBindingLoad, id, [id](db::Transaction& tx) { return query_trigger_binding_row(tx, id); });
}

std::expected<std::vector<TriggerBindingRecord>, std::string> list_trigger_bindings_for_trigger(
    const db::DbHandle& db, const std::string& trigger_id) {
  return db::db_read(db, kOpBindingListForTrigger, trigger_id,
                     [trigger_id](db::Transaction& tx) { return query_trigger_bindings_for_trigger(tx, trigger_id); });
}

std::expected<std::vector<TriggerBindingRecord>, std::string> list_trigger_bindings_for_process(
    const db::DbHandle& db, const std::string& process_id) {
  return db::db_read(db, kOpBindingListForProcess, process_id, [process_id](db::Transaction& tx) {
    // Here the process is fixed and its title is the same in each row, so creation time alone
    // gives the order.
    return tx.query_rows(std::string(kBindingSelect) + " WHERE b.process_id = ?1 ORDER BY b.created_at ASC",
                         map_trigger_binding_row, process_id);
  });
}

}  // namespace morvane::triggers
