/*
 * Stores the file policies of each enterprise and reads them back in three forms: rows for
 * building access roots, records for the settings list, and a single support status. Policies sit
 * in one table and a per-enterprise support flag in another, and the queries join them so that a
 * missing flag stays distinct from a zero one. Functions taking a transaction run inside the
 * caller's, while the load functions open a read through db_read and call the same readers.
 */
#include "services/file_access/enterprise_file_access_policy_storage.hpp"

#include <chrono>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "services/file_access/sql_error.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {
namespace {

// An unknown tier text is an error that fails the caller's whole read, so no policy is dropped
// unnoticed or given a default tier.
std::expected<FileAccessTier, std::string> tier_of(const std::string& text) {
  auto tier = json::enum_from_text<FileAccessTier>(text);
  if (!tier) return std::unexpected(std::string(kTierConversionFailed));
  return *tier;
}

// Time comes from one of two places: fixed_now when it is set, otherwise the clock. The clock may
// be null only when fixed_now holds a value.
std::expected<std::vector<FileAccessGrantRecord>, std::string> read_records(db::Transaction& tx,
                                                                            std::int64_t (*clock)(),
                                                                            std::optional<std::int64_t> fixed_now) {
  // The LEFT JOIN keeps policies whose enterprise has no state row; their supported column then
  // reads as absent.
  auto statement = tx.prepare(
      "SELECT p.enterprise_id,p.resource_id,p.path,p.kind,p.recursive,p.tier,p.trusted_until,s.supported "
      "FROM enterprise_file_access_policies p LEFT JOIN enterprise_file_access_state s "
      "ON s.enterprise_id=p.enterprise_id ORDER BY p.name,p.resource_id");
  if (!statement) return sql_error(statement.error());
  std::vector<FileAccessGrantRecord> records;
  while (true) {
    auto row = statement->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    auto tier = tier_of(statement->column_text(5));
    if (!tier) return std::unexpected(std::move(tier.error()));
    FileAccessGrantRecord record;
    const std::string enterprise_id = statement->column_text(0);
    const std::string resource_id = statement->column_text(1);
    // Resource ids are qualified by the enterprise id, so the same resource id under two
    // enterprises gives two record ids.
    record.id = fmt::format("{}{}:{}", kEnterpriseGrantIdPrefix, enterprise_id, resource_id);
    record.path = statement->column_text(2);
    record.display_path = record.path;
    record.kind = statement->column_text(3);
    record.recursive = statement->column_int64(4) != 0;
    record.built_in = false;
    record.tier = *tier;
    record.owner = "enterprise";
    record.enterprise_id = enterprise_id;
    record.managed_resource_id = resource_id;
    record.migrated_legacy = false;
    const std::int64_t trusted_until = statement->column_int64(6);
    const auto supported = statement->column_optional_int64(7);
    const std::int64_t now = fixed_now ? *fixed_now : clock();
    // A policy expires at the very second of trusted_until: with 500 stored, it is expired when
    // now is 500. An absent supported flag does not equal 0, so such a row becomes "unchecked". A
    // zero flag beside rows still in force arises when replace_enterprise_file_access_policies
    // gets a set without policies, which leaves the earlier rows in place.
    if (trusted_until > now) {
      record.availability = supported == 0 ? "unsupported_cached" : "unchecked";
    } else {
      record.availability = "expired";
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// Works inside the caller's transaction and does not undo its own steps. If an insert fails, the
// delete before it has already run there, so the old rows survive only if the caller abandons the
// transaction.
std::expected<void, std::string> replace_enterprise_file_access_policies(db::Transaction& tx,
                                                                         const EnterpriseFileAccessPolicySet& set,
                                                                         const std::string& enterprise_id,
                                                                         const std::string& generation_id,
                                                                         const std::string& updated_at) {
  // An absent policy list and an empty one differ. Absent keeps the stored rows and records
  // supported as 0; empty deletes every row of this enterprise and records supported as 1.
  if (set.policies) {
    // Deleting first removes policies that the new set no longer lists, which inserts alone would
    // leave behind.
    auto removed = tx.prepare("DELETE FROM enterprise_file_access_policies WHERE enterprise_id=?1");
    if (!removed) return sql_error(removed.error());
    if (auto bound = removed->bind(1, enterprise_id); !bound) return sql_error(bound.error());
    if (auto ran = removed->run(); !ran) return sql_error(ran.error());
    for (const auto& policy : *set.policies) {
      auto insert = tx.prepare(
          "INSERT INTO enterprise_file_access_policies "
          "(enterprise_id,resource_id,generation_id,revision,name,path,kind,recursive,tier,trusted_until) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
      if (!insert) return sql_error(insert.error());
      // The generation and trusted_until belong to the set as a whole, so all its rows expire
      // together.
      if (auto bound = insert->bind_all(enterprise_id, policy.resource_id, generation_id, policy.revision, policy.name,
                                        policy.path, policy.kind, policy.recursive ? 1 : 0,
                                        std::string(json::enum_text(policy.tier)), set.trusted_until);
          !bound) {
        return sql_error(bound.error());
      }
      if (auto ran = insert->run(); !ran) return sql_error(ran.error());
    }
  }
  // Runs whether or not policies came, so the state row reflects the latest set even when the
  // policy rows were left alone.
  auto state = tx.prepare(
      "INSERT INTO enterprise_file_access_state (enterprise_id,generation_id,supported,updated_at) "
      "VALUES (?1,?2,?3,?4) ON CONFLICT(enterprise_id) DO UPDATE SET generation_id=excluded.generation_id,"
      "supported=excluded.supported,updated_at=excluded.updated_at");
  if (!state) return sql_error(state.error());
  if (auto bound = state->bind_all(enterprise_id, generation_id, set.policies ? 1 : 0, updated_at); !bound) {
    return sql_error(bound.error());
  }
  if (auto ran = state->run(); !ran) return sql_error(ran.error());
  return {};
}

// Returns expired policies and those of inactive connections too; load_effective_access_roots
// judges both from trusted_until and the status. The LEFT JOIN keeps a policy without a
// connection, with an absent status.
std::expected<std::vector<EnterprisePolicyRootRow>, std::string> read_enterprise_policy_roots(db::Transaction& tx) {
  auto statement = tx.prepare(
      "SELECT p.path,p.kind,p.recursive,p.tier,p.trusted_until,c.status FROM enterprise_file_access_policies p "
      "LEFT JOIN enterprise_connections c ON c.enterprise_id=p.enterprise_id");
  if (!statement) return sql_error(statement.error());
  std::vector<EnterprisePolicyRootRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    auto tier = tier_of(statement->column_text(3));
    if (!tier) return std::unexpected(std::move(tier.error()));
    // The fields are filled by position, so the order here has to follow the declaration of
    // EnterprisePolicyRootRow.
    rows.push_back(EnterprisePolicyRootRow{statement->column_text(0), statement->column_text(1),
                                           statement->column_int64(2) != 0, *tier, statement->column_int64(4),
                                           statement->column_optional_text(5)});
  }
  return rows;
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> read_enterprise_policy_records(db::Transaction& tx,
                                                                                              std::int64_t now) {
  // The null clock is never called, because now is always set here.
  return read_records(tx, nullptr, now);
}

// An active connection without a state row matches neither WHEN and reads as 'pending'. With no
// active connection there is no row, and the result is an empty optional rather than an error.
std::expected<std::optional<std::string>, std::string> read_enterprise_policy_status(db::Transaction& tx) {
  auto statement = tx.prepare(
      "SELECT CASE WHEN s.supported=1 THEN 'supported' WHEN s.supported=0 THEN 'unsupported' ELSE 'pending' END "
      "FROM enterprise_connections c LEFT JOIN enterprise_file_access_state s ON s.enterprise_id=c.enterprise_id "
      "WHERE c.status='active' LIMIT 1");
  if (!statement) return sql_error(statement.error());
  auto row = statement->step();
  if (!row) return sql_error(row.error());
  if (!*row) return std::nullopt;
  return std::optional<std::string>(statement->column_text(0));
}

std::expected<std::vector<EnterprisePolicyRootRow>, std::string> load_enterprise_policy_roots(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyRoots, "active", [](db::Transaction& tx) { return read_enterprise_policy_roots(tx); });
}

// Judges expiry by the current time, read anew for each row, whereas
// read_enterprise_policy_records holds one given second for the whole list.
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_enterprise_policy_records(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyList, "active",
                     [](db::Transaction& tx) { return read_records(tx, &unix_seconds_now, std::nullopt); });
}

std::expected<std::optional<std::string>, std::string> load_enterprise_policy_status(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyStatus, "active",
                     [](db::Transaction& tx) { return read_enterprise_policy_status(tx); });
}

}  // namespace morvane::file_access
