/*
 * Gives callers that hold only a database handle access to the stored plans, tasks, events,
 * artifacts and messages. All functions but read_existing_plan hand db_read an operation key, the
 * id the read is about and a lambda that runs one row query on the transaction it receives, and
 * return the outcome unchanged, be it value or error text. read_existing_plan builds on read_plan
 * and turns an absent plan into an error, for callers that cannot go on without one.
 */
#include "delegation/delegation_reads.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/stored_reads.hpp"

namespace morvane::delegation {

std::expected<std::optional<DelegationPlan>, std::string> read_plan(const db::DbHandle& db, const std::string& plan_id) {
  // The lambda holds its own copy of the id, so it does not depend on the caller's string staying
  // alive.
  return db::db_read(db, kOpLoadPlan, plan_id, [plan_id](db::Transaction& tx) { return query_plan(tx, plan_id); });
}

std::expected<std::vector<DelegationTask>, std::string> read_plan_tasks(const db::DbHandle& db,
                                                                        const std::string& plan_id) {
  return db::db_read(db, kOpListTasks, plan_id,
                     [plan_id](db::Transaction& tx) { return query_plan_tasks(tx, plan_id); });
}

// Runs under the same operation key as read_plan_tasks; only the row query and the record type
// differ.
std::expected<std::vector<StoredDelegationTask>, std::string> read_stored_plan_tasks(const db::DbHandle& db,
                                                                                     const std::string& plan_id) {
  return db::db_read(db, kOpListTasks, plan_id,
                     [plan_id](db::Transaction& tx) { return query_stored_plan_tasks(tx, plan_id); });
}

std::expected<std::int64_t, std::string> read_latest_event_sequence(const db::DbHandle& db,
                                                                    const std::string& plan_id) {
  return db::db_read(db, kOpLatestEventSequence, plan_id,
                     [plan_id](db::Transaction& tx) { return query_latest_event_sequence(tx, plan_id); });
}

std::expected<std::vector<DelegationEvent>, std::string> read_event_page(const db::DbHandle& db,
                                                                         const std::string& plan_id,
                                                                         std::int64_t after_sequence,
                                                                         std::int64_t limit) {
  return db::db_read(db, kOpEventPage, plan_id, [plan_id, after_sequence, limit](db::Transaction& tx) {
    return query_event_page(tx, plan_id, after_sequence, limit);
  });
}

std::expected<std::vector<StoredDelegationEvent>, std::string> read_stored_event_page(const db::DbHandle& db,
                                                                                      const std::string& plan_id,
                                                                                      std::int64_t after_sequence,
                                                                                      std::int64_t limit) {
  // Shares kOpEventPage with read_event_page. Both numbers reach the query exactly as the caller
  // gave them.
  return db::db_read(db, kOpEventPage, plan_id, [plan_id, after_sequence, limit](db::Transaction& tx) {
    return query_stored_event_page(tx, plan_id, after_sequence, limit);
  });
}

std::expected<std::optional<DelegationArtifact>, std::string> read_artifact(const db::DbHandle& db,
                                                                            const std::string& artifact_id) {
  return db::db_read(db, kOpLoadArtifact, artifact_id,
                     [artifact_id](db::Transaction& tx) { return query_artifact(tx, artifact_id); });
}

std::expected<std::optional<DelegationMessage>, std::string> read_pending_remote_message(const db::DbHandle& db,
                                                                                         const std::string& task_id) {
  return db::db_read(db, kOpPendingRemoteMessage, task_id,
                     [task_id](db::Transaction& tx) { return query_pending_remote_message(tx, task_id); });
}

std::expected<DelegationPlan, std::string> read_existing_plan(const db::DbHandle& db, const std::string& plan_id) {
  auto plan = read_plan(db, plan_id);
  // Two layers have to be opened in order: the expected is empty when the read itself failed, the
  // optional inside it when the read worked but found no plan.
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The format string is checked only at run time, so kPlanDoesNotExist may ask for no more than
  // the one argument given here; otherwise fmt throws instead of returning an error.
  if (!*plan) return std::unexpected(fmt::format(fmt::runtime(kPlanDoesNotExist), plan_id));
  // The explicit move matters: the plan sits inside a local variable rather than being one, so a
  // plain return would copy it.
  return std::move(**plan);
}

}  // namespace morvane::delegation
