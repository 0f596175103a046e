#pragma once

// The delegation reads that callers submit themselves (the repository has
// the task load and the latest plan): each one read operation on a reader,
// in its own transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "delegation/delegation_records.hpp"

namespace morvane::delegation {

// "delegation.plan.load": none when no plan has that id.
std::expected<std::optional<DelegationPlan>, std::string> read_plan(const db::DbHandle& db, const std::string& plan_id);
// The plan, or "Delegation plan '{}' does not exist." when there is none.
std::expected<DelegationPlan, std::string> read_existing_plan(const db::DbHandle& db, const std::string& plan_id);
// "delegation.task.list": oldest first, then by id.
std::expected<std::vector<DelegationTask>, std::string> read_plan_tasks(const db::DbHandle& db,
                                                                        const std::string& plan_id);
// "delegation.event.latest_sequence": 0 when the plan has no event.
std::expected<std::int64_t, std::string> read_latest_event_sequence(const db::DbHandle& db,
                                                                    const std::string& plan_id);
// "delegation.event.page": no clamping here; the callers page by 100.
std::expected<std::vector<DelegationEvent>, std::string> read_event_page(const db::DbHandle& db,
                                                                         const std::string& plan_id,
                                                                         std::int64_t after_sequence,
                                                                         std::int64_t limit);
// The plan (or "Delegation plan '{}' does not exist."), its tasks as
// `read_tasks` reads them, and its latest event sequence, each read on its own.
template <class Task, class ReadTasks>
std::expected<BasicDelegationPlanSnapshot<Task>, std::string> read_plan_snapshot(const db::DbHandle& db,
                                                                                 const std::string& plan_id,
                                                                                 ReadTasks read_tasks) {
  auto plan = read_existing_plan(db, plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto tasks = read_tasks(db, plan_id);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto sequence = read_latest_event_sequence(db, plan_id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return BasicDelegationPlanSnapshot<Task>{std::move(*plan), std::move(*tasks), *sequence};
}
// "delegation.artifact.load": none when no artifact has that id.
std::expected<std::optional<DelegationArtifact>, std::string> read_artifact(const db::DbHandle& db,
                                                                            const std::string& artifact_id);
// "delegation.message.pending_remote": the message the remote agent has not had yet.
std::expected<std::optional<DelegationMessage>, std::string> read_pending_remote_message(const db::DbHandle& db,
                                                                                         const std::string& task_id);

}  // namespace morvane::delegation
