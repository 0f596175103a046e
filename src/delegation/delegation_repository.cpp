#include "delegation/delegation_repository.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/task_recovery.hpp"
#include "utils/time.hpp"

namespace morvane::delegation {

std::expected<std::string, std::string> record_remote_progress_row(db::Transaction& tx, const std::string& task_id,
                                                                   const std::string& remote_state,
                                                                   const std::optional<std::string>& remote_task_id,
                                                                   const std::optional<std::string>& remote_context_id) {
  auto task = query_task(tx, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(fmt::format(fmt::runtime(kTaskDoesNotExist), task_id));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto updated = tx.run(
      "UPDATE delegation_tasks SET remote_task_id=COALESCE(?2,remote_task_id),"
      "remote_context_id=COALESCE(?3,remote_context_id),updated_at=?4 WHERE id=?1",
      task_id, remote_task_id, remote_context_id, *now);
  if (!updated) return std::unexpected(std::move(updated.error()));
  const nlohmann::json payload = {{"remoteContextId", remote_context_id ? nlohmann::json(*remote_context_id) : nullptr},
                                  {"remoteState", remote_state},
                                  {"remoteTaskId", remote_task_id ? nlohmann::json(*remote_task_id) : nullptr}};
  auto event = append_event(tx, (*task)->plan_id, task_id, "task.remote_progress", payload);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::move((*task)->plan_id);
}

std::expected<void, std::string> DelegationRepository::record_remote_progress(
    const std::string& task_id, const std::optional<std::string>& remote_task_id,
    const std::optional<std::string>& remote_context_id, const std::string& remote_state) const {
  auto plan_id = db::db_write(db, kOpRecordRemoteProgress, task_id,
                              [task_id, remote_state, remote_task_id, remote_context_id](db::Transaction& tx) {
                                return record_remote_progress_row(tx, task_id, remote_state, remote_task_id,
                                                                  remote_context_id);
                              });
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  hub.publish_app_event(kDelegationChanged, std::move(*plan_id));
  return {};
}

}  // namespace morvane::delegation
