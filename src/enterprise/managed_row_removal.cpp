/*
 * Takes enterprise-managed rows out of the local database, with one db_write callback per
 * operation so that its statements share a transaction. The endpoint path deletes the row, then
 * repairs the active choice, then raises the "models" revision. The process path reads managed_by
 * first and lets that value choose between handing back, deleting and archiving. In both, the
 * first failing step ends the callback with its error.
 */
#include "enterprise/managed_row_removal.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

namespace {
using Done = std::expected<void, std::string>;
}  // namespace

Done delete_managed_model_endpoint(const db::DbHandle& db, const std::string& endpoint_id, const std::string& now) {
  return db::db_write(db, kOpModelDeleteManaged, endpoint_id, [endpoint_id, now](db::Transaction& tx) -> Done {
    if (Done deleted = tx.run("DELETE FROM model_endpoints WHERE id=?1 AND managed_by='enterprise'", endpoint_id);
        !deleted)
      return deleted;
    // Runs after the delete, so the subquery cannot pick the removed row. With a, b and c enabled
    // and a active, deleting a makes b active; with none enabled the subquery gives NULL.
    if (Done active = tx.run(
            "UPDATE app_settings SET active_model_endpoint_id=(SELECT id FROM model_endpoints WHERE enabled=1 "
            "ORDER BY id LIMIT 1),updated_at=?2 WHERE id='app' AND active_model_endpoint_id=?1",
            endpoint_id, now);
        !active)
      return active;
    return tx.run(
        "INSERT INTO settings_sections (section,revision,updated_at) VALUES ('models',1,?1) "
        "ON CONFLICT(section) DO UPDATE SET revision=revision+1,updated_at=excluded.updated_at",
        now);
  });
}

Done remove_managed_process(const db::DbHandle& db, const std::string& process_id) {
  return db::db_write(db, kOpProcessRemoveManaged, process_id, [process_id](db::Transaction& tx) -> Done {
    auto owner = tx.query_optional("SELECT managed_by FROM processes WHERE id=?1",
                                   [](const db::Statement& row) { return db::optional_text_column(row, 0); },
                                   process_id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The outer optional is empty when no row has this id, the inner one when managed_by is NULL;
    // either way nothing is changed and the call succeeds.
    if (!*owner || !**owner) return {};
    const std::string& managed_by = ***owner;
    if (managed_by == "enterprise_publisher") {
      auto now = utc_timestamp_now();
      if (!now) return std::unexpected(std::move(now.error()));
      return tx.run(
          "UPDATE processes SET managed_by=NULL,managed_resource_id=NULL,locked=0,updated_at=?2 WHERE id=?1",
          process_id, *now);
    }
    if (managed_by != "enterprise") return {};
    auto runs = tx.query_one("SELECT count(*) FROM process_runs WHERE process_id=?1",
                             [](const db::Statement& row) { return row.column_int64(0); }, process_id);
    if (!runs) return std::unexpected(std::move(runs.error()));
    // Runs refer to the process by id, so even one run keeps the row, archived and locked, instead
    // of deleting it.
    if (*runs == 0) return tx.run("DELETE FROM processes WHERE id=?1 AND managed_by='enterprise'", process_id);
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    return tx.run(
        "UPDATE processes SET archived=1,locked=1,updated_at=?2 WHERE id=?1 AND managed_by='enterprise'", process_id,
        *now);
  });
}

}  // namespace morvane::enterprise
