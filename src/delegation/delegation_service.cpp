#include "delegation/delegation_service.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "delegation/delegation_rows.hpp"

namespace morvane::delegation {

std::expected<DelegationPlanSnapshot, std::string> DelegationService::plan_snapshot(const std::string& plan_id) const {
  auto plan = db::db_read(db, kOpLoadPlan, plan_id, [plan_id](db::Transaction& tx) { return query_plan(tx, plan_id); });
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return std::unexpected(fmt::format(fmt::runtime(kPlanDoesNotExist), plan_id));
  auto tasks =
      db::db_read(db, kOpListTasks, plan_id, [plan_id](db::Transaction& tx) { return query_plan_tasks(tx, plan_id); });
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto sequence = db::db_read(db, kOpLatestEventSequence, plan_id,
                              [plan_id](db::Transaction& tx) { return query_latest_event_sequence(tx, plan_id); });
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return DelegationPlanSnapshot{std::move(**plan), std::move(*tasks), *sequence};
}

}  // namespace morvane::delegation
