#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "file_access/file_access_grant_record.hpp"
#include "file_access/file_access_tier.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::file_access {

inline constexpr const char* kOpPolicyRoots = "file_access.policy.roots";
inline constexpr const char* kOpPolicyList = "file_access.policy.list";
inline constexpr const char* kOpPolicyStatus = "file_access.policy.status";
inline constexpr const char* kEnterpriseGrantIdPrefix = "enterprise-file-access:";

// A policy set lives this long after it was issued.
inline constexpr std::int64_t kEnterprisePolicyTrustSeconds = 259200;

struct EnterpriseFileAccessPolicy {
  std::string resource_id;
  std::string revision;
  std::string name;
  std::string path;
  std::string kind;  // "file" or "folder"
  bool recursive = false;
  FileAccessTier tier = FileAccessTier::Read;
};

// What one sync delivered: no list when the manifest states no file-access
// policy version, a list (possibly empty) when it does.
struct EnterpriseFileAccessPolicySet {
  std::optional<std::vector<EnterpriseFileAccessPolicy>> policies;
  std::int64_t trusted_until = 0;  // Unix seconds
};

struct EnterprisePolicyRootRow {
  std::string path;
  std::string kind;
  bool recursive = false;
  FileAccessTier tier = FileAccessTier::Read;
  std::int64_t trusted_until = 0;
  std::optional<std::string> connection_status;  // absent without a connection row

  bool operator==(const EnterprisePolicyRootRow&) const = default;
};

// Runs inside the caller's write transaction: a present list replaces every
// policy of the enterprise; the state row moves to the generation either way
// (supported = whether a list was present). The first failing statement's
// message ends it; the caller's transaction then rolls everything back.
std::expected<void, std::string> replace_enterprise_file_access_policies(db::Transaction& tx,
                                                                         const EnterpriseFileAccessPolicySet& set,
                                                                         const std::string& enterprise_id,
                                                                         const std::string& generation_id,
                                                                         const std::string& updated_at);

// Every stored policy of every enterprise with its connection's status.
std::expected<std::vector<EnterprisePolicyRootRow>, std::string> read_enterprise_policy_roots(db::Transaction& tx);

// Every stored policy as a settings entry, by name then resource id. `now` is
// the current Unix second; a policy trusted until then or earlier is "expired".
std::expected<std::vector<FileAccessGrantRecord>, std::string> read_enterprise_policy_records(db::Transaction& tx,
                                                                                              std::int64_t now);

// "supported", "unsupported" or "pending" for the active connection; none
// without an active connection.
std::expected<std::optional<std::string>, std::string> read_enterprise_policy_status(db::Transaction& tx);

// The three reads through the facade, correlation id "active". The list reads
// the clock for each row.
std::expected<std::vector<EnterprisePolicyRootRow>, std::string> load_enterprise_policy_roots(const db::DbHandle& db);
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_enterprise_policy_records(const db::DbHandle& db);
std::expected<std::optional<std::string>, std::string> load_enterprise_policy_status(const db::DbHandle& db);

}  // namespace morvane::file_access
