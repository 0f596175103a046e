/*
 * Adds the start-up context to the database and folder tree of the base fixtures, so tests can
 * load access roots from realistic state. SetUp builds the context once the database is open, and
 * the helpers then write grants and policies into that database through the storage functions.
 * Connection rows are the exception and go in as plain SQL.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/file_access_fs_fixture.hpp"
#include "file_access/file_access_grant_storage.hpp"

namespace morvane::file_access::testing {

// A folder tree, a database and the start-up context, with helpers that
// store grants and enterprise policies the way the settings and sync do.
class FileAccessContextTest : public FileAccessFsTest {
 protected:
  static constexpr std::int64_t kFarFuture = 4000000000;

  // The base must run first, because it creates folder_ and opens the database that the context
  // needs.
  void SetUp() override {
    FileAccessFsTest::SetUp();
    auto context = ensure_internal_file_folders(folder_ / "data", db());
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
  }

  // The path serves as both compare key and display path, so pass it in normalized form.
  void grant(const std::string& path, const std::string& kind, FileAccessTier tier) {
    auto stored = store_file_access_grant(db(), FileAccessGrantWrite{path, path, kind, tier, "2026-01-01T00:00:00Z"});
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  // A policy is recursive exactly when its kind is "folder". The set holds one policy, so a second
  // call for the same enterprise replaces the first. A null status adds no connection row.
  void policy(const std::string& enterprise, const std::string& path, FileAccessTier tier, std::int64_t trusted_until,
              std::optional<std::string> connection_status, std::string kind = "folder") {
    auto done = write([=](db::Transaction& tx) {
      EnterpriseFileAccessPolicySet set{
          std::vector{EnterpriseFileAccessPolicy{"res-" + enterprise, "rev", "Policy", path, kind, kind == "folder", tier}},
          trusted_until};
      return replace_enterprise_file_access_policies(tx, set, enterprise, "gen-" + enterprise, "t");
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    if (connection_status) {
      exec(
          "INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, "
          "status, updated_at) VALUES ('c-" +
          enterprise + "', '" + enterprise + "', 'Org', 'u', 'e@x', 'member', '" + *connection_status + "', 't')");
    }
  }

  // A policy that the current clock still trusts, of an active connection.
  void active_policy(const std::string& enterprise, const std::string& path, FileAccessTier tier,
                     std::string kind = "folder") {
    policy(enterprise, path, tier, kFarFuture, "active", std::move(kind));
  }

  FileAccessContext context_;
};

}  // namespace morvane::file_access::testing
