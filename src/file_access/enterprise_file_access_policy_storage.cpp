/*
 * Keeps enterprise file-access policies, and one state row per enterprise, in the database. A sync
 * hands its set to the replace function, which swaps the policy rows and then updates the state
 * inside the caller's transaction. The read functions work on a transaction they are given, and
 * the load functions wrap the same queries in a database read of their own. Nothing is deleted
 * because it expired: the readers return such rows, and expiry is judged against the current
 * second.
 */
#include "file_access/enterprise_file_access_policy_storage.hpp"

#include <chrono>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/detail/enterprise_policy_paths.hpp"
#include "file_access/detail/file_access_tier_column.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {
namespace {

// Needs either `fixed_now` or a non-null `clock`; the clock is not called when a fixed time is
// given. The time is settled once, before the query, so all rows of a listing are judged against
// the same second.
std::expected<std::vector<FileAccessGrantRecord>, std::string> read_records(db::Transaction& tx,
                                                                            std::int64_t (*clock)(),
                                                                            std::optional<std::int64_t> fixed_now) {
  const std::int64_t now = fixed_now ? *fixed_now : clock();
  // The LEFT JOIN keeps policies whose enterprise has no state row; `supported` is then null. The
  // column numbers in the callback follow this select list, so the two must change together.
  return tx.query_rows(
      "SELECT p.enterprise_id,p.resource_id,p.path,p.kind,p.recursive,p.tier,p.trusted_until,s.supported "
      "FROM enterprise_file_access_policies p LEFT JOIN enterprise_file_access_state s "
      "ON s.enterprise_id=p.enterprise_id ORDER BY p.name,p.resource_id",
      [now](const db::Statement& row) -> std::expected<FileAccessGrantRecord, std::string> {
        auto tier = read_file_access_tier_column(row, 5);
        if (!tier) return std::unexpected(std::move(tier.error()));
        FileAccessGrantRecord record;
        const std::string enterprise_id = row.column_text(0);
        const std::string resource_id = row.column_text(1);
        // For enterprise "e1" and resource "r7" this gives "enterprise-file-access:e1:r7".
        record.id = fmt::format("{}{}:{}", kEnterpriseGrantIdPrefix, enterprise_id, resource_id);
        record.path = row.column_text(2);
        record.display_path = record.path;
        record.kind = row.column_text(3);
        record.recursive = row.column_int64(4) != 0;
        record.built_in = false;
        record.tier = *tier;
        record.owner = "enterprise";
        record.enterprise_id = enterprise_id;
        record.managed_resource_id = resource_id;
        record.migrated_legacy = false;
        const std::int64_t trusted_until = row.column_int64(6);
        const auto supported = row.column_optional_int64(7);
        // With trusted_until 1000, a listing at 999 says "unsupported_cached" if supported is 0
        // and "unchecked" if it is 1 or null, since an absent value does not equal 0. From 1000 on
        // it says "expired", whatever supported holds.
        if (trusted_until > now) {
          record.availability = supported == 0 ? "unsupported_cached" : "unchecked";
        } else {
          record.availability = "expired";
        }
        return record;
      });
}

}  // namespace

std::expected<void, std::string> replace_enterprise_file_access_policies(db::Transaction& tx,
                                                                         const EnterpriseFileAccessPolicySet& set,
                                                                         const std::string& enterprise_id,
                                                                         const std::string& generation_id,
                                                                         const std::string& updated_at) {
  // Checked before the first statement, so a set with a refused path changes no row.
  if (auto paths = check_enterprise_policy_paths(set); !paths) return paths;
  // No list and an empty list differ: without one the old policies stay while the state below
  // turns unsupported, which is how a cached policy can come to be listed as "unsupported_cached".
  // An empty list deletes them all and counts as supported.
  if (set.policies) {
    if (auto removed = tx.run("DELETE FROM enterprise_file_access_policies WHERE enterprise_id=?1", enterprise_id);
        !removed)
      return removed;
    for (const auto& policy : *set.policies) {
      // Every row gets the generation and trust time of the whole set, so policies delivered
      // together also expire together.
      auto inserted = tx.run(
          "INSERT INTO enterprise_file_access_policies "
          "(enterprise_id,resource_id,generation_id,revision,name,path,kind,recursive,tier,trusted_until) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
          enterprise_id, policy.resource_id, generation_id, policy.revision, policy.name, policy.path, policy.kind,
          policy.recursive ? 1 : 0, std::string(json::enum_text(policy.tier)), set.trusted_until);
      if (!inserted) return inserted;
    }
  }
  // The first sync of an enterprise inserts its row; later ones hit the conflict on enterprise_id
  // and overwrite it.
  return tx.run(
      "INSERT INTO enterprise_file_access_state (enterprise_id,generation_id,supported,updated_at) "
      "VALUES (?1,?2,?3,?4) ON CONFLICT(enterprise_id) DO UPDATE SET generation_id=excluded.generation_id,"
      "supported=excluded.supported,updated_at=excluded.updated_at",
      enterprise_id, generation_id, set.policies ? 1 : 0, updated_at);
}

// Rows are neither filtered by trust or status nor put in a set order. effective_access_roots_from
// judges both, and the LEFT JOIN makes sure a policy without a connection still reaches it, with
// an absent status.
std::expected<std::vector<EnterprisePolicyRootRow>, std::string> read_enterprise_policy_roots(db::Transaction& tx) {
  return tx.query_rows(
      "SELECT p.path,p.kind,p.recursive,p.tier,p.trusted_until,c.status FROM enterprise_file_access_policies p "
      "LEFT JOIN enterprise_connections c ON c.enterprise_id=p.enterprise_id",
      [](const db::Statement& row) -> std::expected<EnterprisePolicyRootRow, std::string> {
        auto tier = read_file_access_tier_column(row, 3);
        if (!tier) return std::unexpected(std::move(tier.error()));
        return EnterprisePolicyRootRow{row.column_text(0), row.column_text(1), row.column_int64(2) != 0, *tier,
                                       row.column_int64(4), row.column_optional_text(5)};
      });
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> read_enterprise_policy_records(db::Transaction& tx,
                                                                                              std::int64_t now) {
  // The null clock is fine because a fixed time is passed.
  return read_records(tx, nullptr, now);
}

std::expected<std::optional<std::string>, std::string> read_enterprise_policy_status(db::Transaction& tx) {
  // An active connection without a state row has a null `supported`, which matches neither WHEN
  // and so falls through to 'pending'.
  return tx.query_optional(
      "SELECT CASE WHEN s.supported=1 THEN 'supported' WHEN s.supported=0 THEN 'unsupported' ELSE 'pending' END "
      "FROM enterprise_connections c LEFT JOIN enterprise_file_access_state s ON s.enterprise_id=c.enterprise_id "
      "WHERE c.status='active' LIMIT 1",
      [](const db::Statement& row) { return row.column_text(0); });
}

std::expected<std::vector<EnterprisePolicyRootRow>, std::string> load_enterprise_policy_roots(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyRoots, "active", [](db::Transaction& tx) { return read_enterprise_policy_roots(tx); });
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> load_enterprise_policy_records(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyList, "active",
                     [](db::Transaction& tx) { return read_records(tx, &unix_seconds_now, std::nullopt); });
}

std::expected<std::optional<std::string>, std::string> load_enterprise_policy_status(const db::DbHandle& db) {
  return db::db_read(db, kOpPolicyStatus, "active",
                     [](db::Transaction& tx) { return read_enterprise_policy_status(tx); });
}

}  // namespace morvane::file_access
