#include "delegation/delegation_service.hpp"

#include <fmt/format.h>

#include "delegation/delegation_reads.hpp"

namespace morvane::delegation {

std::expected<DelegationPlanSnapshot, std::string> DelegationService::plan_snapshot(const std::string& plan_id) const {
  auto plan = read_plan(db, plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return std::unexpected(fmt::format(fmt::runtime(kPlanDoesNotExist), plan_id));
  auto tasks = read_plan_tasks(db, plan_id);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto sequence = read_latest_event_sequence(db, plan_id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return DelegationPlanSnapshot{std::move(**plan), std::move(*tasks), *sequence};
}

}  // namespace morvane::delegation
