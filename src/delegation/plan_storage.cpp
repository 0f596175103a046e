/*
 * Stores a new delegation plan together with its first event, and finds the newest plan that
 * matches given ids. Both functions work inside the caller's transaction and leave the commit to
 * it, so a plan and its "plan.created" event can be kept or dropped together.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/task_recovery.hpp"

namespace morvane::delegation {

std::expected<DelegationPlan, std::string> create_plan_row(db::Transaction& tx, const NewPlanRow& plan) {
  // Status and limits are the table's defaults; created and updated share one time.
  auto inserted = tx.run(
      "INSERT INTO delegation_plans (id, root_run_id, conversation_id, process_run_id, objective, created_at, "
      "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?6)",
      plan.id, plan.root_run_id, plan.conversation_id, plan.process_run_id, plan.objective, plan.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto event = append_event(tx, plan.id, std::nullopt, "plan.created", nlohmann::json{{"objective", plan.objective}});
  if (!event) return std::unexpected(std::move(event.error()));
  // Read back and not built from the input, so that the returned plan carries the defaults the
  // table filled in.
  static const std::string select = std::string(kPlanSelect) + " WHERE id=?1";
  return tx.query_one(select, delegation_plan_from_row, plan.id);
}

std::expected<std::optional<DelegationPlan>, std::string> query_latest_plan(
    db::Transaction& tx, const std::optional<std::string>& root_run_id,
    const std::optional<std::string>& process_run_id, const std::optional<std::string>& conversation_id) {
  // An absent id binds as NULL and switches its condition off; with all three absent the newest
  // plan of the table is found. Plans with equal times are ordered by id, which keeps the choice
  // stable.
  static const std::string select =
      std::string(kPlanSelect) +
      " WHERE (?1 IS NULL OR root_run_id=?1) AND (?2 IS NULL OR process_run_id=?2) AND (?3 IS NULL OR "
      "conversation_id=?3) ORDER BY created_at DESC,id DESC LIMIT 1";
  return tx.query_optional(select, delegation_plan_from_row, root_run_id, process_run_id, conversation_id);
}

}  // namespace morvane::delegation
