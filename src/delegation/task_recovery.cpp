/*
 * Puts every delegation task still stored as "running" back to "ready" and logs one event per
 * task. recover_interrupted_tasks is the entry point: it runs recover_running_tasks inside a
 * db_write call and publishes plan changes only once that call has succeeded. The recovery selects
 * by status alone, so it has to run before this process starts tasks of its own, or it would reset
 * those as well. append_event is also used by the other task changes, inside whatever transaction
 * they pass in.
 */
#include "delegation/task_recovery.hpp"

#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "utils/ids.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::delegation {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::run;

std::expected<std::string, std::string> append_event(db::Transaction& tx, std::string_view plan_id,
                                                     const std::optional<std::string>& task_id,
                                                     std::string_view event_type, const nlohmann::json& payload) {
  std::string id = new_prefixed_id("delegation-event");
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto inserted = run(tx,
                      "INSERT INTO delegation_events (id,plan_id,task_id,event_type,payload_json,created_at) "
                      "VALUES (?1,?2,?3,?4,?5,?6)",
                      id, plan_id, task_id, event_type, json::write_json_compact(payload), *now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

std::expected<std::vector<RecoveredTask>, std::string> recover_running_tasks(db::Transaction& tx) {
  auto tasks = collect(bound(tx, "SELECT id,plan_id FROM delegation_tasks WHERE status='running' ORDER BY created_at,id"),
                       [](const db::Statement& row) { return RecoveredTask{row.column_text(0), row.column_text(1)}; });
  // A failed query and an empty list both go back as they are, so a start with nothing to recover
  // writes no rows.
  if (!tasks || tasks->empty()) return tasks;
  // Read once, so all tasks of one recovery carry the same updated_at.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const nlohmann::json payload = {{"previousStatus", "running"}, {"remoteTaskRetained", true}};
  for (const auto& task : *tasks) {
    // An attempt_count of 2 becomes 1, and 0 stays 0 through MAX. The remote ids are not among the
    // columns reset, which is what remoteTaskRetained in the event reports.
    auto updated = run(tx,
                       "UPDATE delegation_tasks SET status='ready',attempt_count=MAX(0,attempt_count-1),"
                       "started_at=NULL,finished_at=NULL,error_message=NULL,updated_at=?2 "
                       "WHERE id=?1 AND status='running'",
                       task.task_id, *now);
    if (!updated) return std::unexpected(std::move(updated.error()));
    auto event = append_event(tx, task.plan_id, task.task_id, "task.recovered", payload);
    if (!event) return std::unexpected(std::move(event.error()));
  }
  return tasks;
}

std::expected<std::size_t, std::string> recover_interrupted_tasks(const db::DbHandle& db,
                                                                  const events::EventHub& hub) {
  auto tasks = db::db_write(db, kOpRecoverInterruptedTasks, "startup",
                            [](db::Transaction& tx) { return recover_running_tasks(tx); });
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (const auto& task : *tasks) hub.publish_app_event(kDelegationChanged, task.plan_id);
  return tasks->size();
}

}  // namespace morvane::delegation
