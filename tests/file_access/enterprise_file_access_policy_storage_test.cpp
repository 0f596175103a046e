/*
 * Checks how enterprise policy sets are stored, listed and turned into access root rows. The tests
 * write a set through replace_enterprise_file_access_policies inside a write transaction, then
 * read it back as grant records, as an overall status or as root rows. An absent list and an empty
 * list mean different things, and a refused set must leave the earlier one in place. The record
 * loader takes no time argument, so deadlines here are built from the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_db_fixture.hpp"
#include "file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access::testing {
namespace {

// The defaults describe a recursive read-only folder. A caller that passes the kind "file" must
// also pass recursive as false, because a recursive file policy is refused.
EnterpriseFileAccessPolicy policy(std::string resource, std::string name, std::string path, std::string kind = "folder",
                                  bool recursive = true, FileAccessTier tier = FileAccessTier::Read) {
  return EnterpriseFileAccessPolicy{std::move(resource), "rev-1", std::move(name), std::move(path),
                                    std::move(kind),     recursive, tier};
}

class PolicyStorageTest : public FileAccessDbTest {
 protected:
  // The closure captures copies and runs in one write transaction. An error it returns comes back
  // to the test, and the set's changes are then rolled back.
  std::expected<void, std::string> replace(const EnterpriseFileAccessPolicySet& set, const std::string& enterprise,
                                           const std::string& generation) {
    return write([set, enterprise, generation](db::Transaction& tx) {
      return replace_enterprise_file_access_policies(tx, set, enterprise, generation, "2026-01-01T00:00:00Z");
    });
  }

  // Adds the connection row that the status and root loaders look at. Storing policies alone does
  // not create it.
  void connect(const std::string& enterprise, const std::string& status) {
    exec("INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, "
         "status, updated_at) VALUES ('conn-" + enterprise + "', '" + enterprise + "', 'Org', 'u', 'e@x', 'member', '" +
         status + "', 't')");
  }

  // Keeps the listing order, which goes by policy name, so tests can compare positions.
  std::vector<std::string> availabilities() {
    auto records = load_enterprise_policy_records(db());
    EXPECT_TRUE(records.has_value()) << records.error();
    std::vector<std::string> out;
    for (const auto& r : records.value_or(std::vector<FileAccessGrantRecord>{})) out.push_back(r.availability);
    return out;
  }
};

TEST_F(PolicyStorageTest, ListedPolicyIsAnEnterpriseEntry) {
  const std::int64_t until = unix_seconds_now() + 3600;
  ASSERT_TRUE(replace({std::vector{policy("res:1", "Shared", "/srv/shared", "file", false, FileAccessTier::Write)}, until},
                      "org:a", "gen-1")
                  .has_value());
  auto records = load_enterprise_policy_records(db());
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 1u);
  FileAccessGrantRecord expected;
  // The id joins a fixed prefix, the enterprise id and the resource id with colons. Colons inside
  // the parts stay as they are: org:a and res:1 end up as org:a:res:1.
  expected.id = "enterprise-file-access:org:a:res:1";
  expected.path = "/srv/shared";
  expected.display_path = "/srv/shared";
  expected.kind = "file";
  expected.recursive = false;
  expected.built_in = false;
  expected.tier = FileAccessTier::Write;
  expected.owner = "enterprise";
  expected.enterprise_id = "org:a";
  expected.managed_resource_id = "res:1";
  expected.availability = "unchecked";  // trusted, and the write set a supported state
  // Compares whole records, so a field not set above must still hold its default.
  EXPECT_EQ((*records)[0], expected);
}

TEST_F(PolicyStorageTest, PresentListReplacesAbsentListKeeps) {
  const std::int64_t until = unix_seconds_now() + 3600;
  ASSERT_TRUE(replace({std::vector{policy("r1", "B", "/b"), policy("r2", "A", "/a")}, until}, "org", "gen-1"));
  // The status is reported for an active connection, so without this row the result would be empty
  // instead of "supported".
  connect("org", "active");
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), "supported");

  // No list: policies stay, shown as cached from an earlier sync.
  ASSERT_TRUE(replace({std::nullopt, until}, "org", "gen-2"));
  EXPECT_EQ(availabilities(), (std::vector<std::string>{"unsupported_cached", "unsupported_cached"}));
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), "unsupported");

  // An empty list removes them all and marks the state supported.
  ASSERT_TRUE(replace({std::vector<EnterpriseFileAccessPolicy>{}, until}, "org", "gen-3"));
  // An empty list is still a list: it replaces the two policies with none, while the absent list
  // above left both in place.
  EXPECT_TRUE(availabilities().empty());
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), "supported");
}

TEST_F(PolicyStorageTest, AvailabilityFollowsTrustAndState) {
  const std::int64_t now = unix_seconds_now();
  ASSERT_TRUE(replace({std::vector{policy("a", "1", "/x")}, now + 3600}, "trusted", "g"));
  // The deadline equals the time read just before. The loader reads the clock at that second or
  // later, and trust must end after it, so this policy is already expired.
  ASSERT_TRUE(replace({std::vector{policy("b", "2", "/y")}, now}, "at-deadline", "g"));
  ASSERT_TRUE(replace({std::vector{policy("c", "3", "/z")}, now + 3600}, "no-state", "g"));
  // Without a state row the policy still lists as "unchecked", so only a recorded unsupported
  // state turns it into a cached one.
  exec("DELETE FROM enterprise_file_access_state WHERE enterprise_id = 'no-state'");
  EXPECT_EQ(availabilities(), (std::vector<std::string>{"unchecked", "expired", "unchecked"}));
}

TEST_F(PolicyStorageTest, EqualNamesListInResourceOrder) {
  // Stored in the order r2, r1, r0. "Earlier" sorts before "Same", which puts r0 first, and the
  // equal names then fall back to the resource id, giving r1 before r2.
  ASSERT_TRUE(replace({std::vector{policy("r2", "Same", "/2"), policy("r1", "Same", "/1"), policy("r0", "Earlier", "/0")},
                       unix_seconds_now() + 60},
                      "org", "g"));
  auto records = load_enterprise_policy_records(db());
  ASSERT_TRUE(records.has_value());
  std::vector<std::string> order;
  for (const auto& r : *records) order.push_back(*r.managed_resource_id);
  EXPECT_EQ(order, (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST_F(PolicyStorageTest, StatusFollowsTheActiveConnection) {
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), std::nullopt);
  connect("org", "disconnected");
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), std::nullopt);
  exec("UPDATE enterprise_connections SET status = 'active'");
  // The connection is active but no policy set was ever stored, which reads as "pending" rather
  // than as no status.
  EXPECT_EQ(load_enterprise_policy_status(db()).value(), "pending");
}

TEST_F(PolicyStorageTest, RootsCarryEveryPolicyWithItsConnectionStatus) {
  const std::int64_t until = unix_seconds_now() + 60;
  ASSERT_TRUE(replace({std::vector{policy("r", "n", "/with", "folder", false, FileAccessTier::Delete)}, until}, "org",
                      "g"));
  // The same resource id is accepted under a second enterprise, so it needs to be unique only
  // within one. This enterprise has no connection, and its row must still be returned, with an
  // empty status.
  ASSERT_TRUE(replace({std::vector{policy("r", "n", "/without", "file", false)}, until}, "gone", "g"));
  connect("org", "active");
  auto roots = load_enterprise_policy_roots(db());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  ASSERT_EQ(roots->size(), 2u);
  // Keyed by path because the test does not fix the order of the rows.
  std::map<std::string, EnterprisePolicyRootRow> by_path;
  for (const auto& row : *roots) by_path[row.path] = row;
  EXPECT_EQ(by_path["/with"], (EnterprisePolicyRootRow{"/with", "folder", false, FileAccessTier::Delete, until,
                                                       std::string("active")}));
  EXPECT_EQ(by_path["/without"],
            (EnterprisePolicyRootRow{"/without", "file", false, FileAccessTier::Read, until, std::nullopt}));
}

TEST_F(PolicyStorageTest, FailedInsertRollsBackTheWholeReplacement) {
  const std::int64_t until = unix_seconds_now() + 60;
  ASSERT_TRUE(replace({std::vector{policy("keep", "k", "/keep")}, until}, "org", "gen-1"));
  // Two policies with one resource id fail on the primary key.
  auto failed = replace({std::vector{policy("dup", "a", "/a"), policy("dup", "b", "/b")}, until}, "org", "gen-2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("UNIQUE constraint failed"), std::string::npos) << failed.error();
  auto records = load_enterprise_policy_records(db());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].managed_resource_id, "keep");

  // A file policy is never recursive.
  EXPECT_FALSE(replace({std::vector{policy("f", "f", "/f", "file", true)}, until}, "org", "gen-3").has_value());
}

TEST_F(PolicyStorageTest, PolicySetWithAnInvalidPathIsRefusedWhole) {
  using namespace std::string_literals;
  const std::int64_t until = unix_seconds_now() + 60;
  ASSERT_TRUE(replace({std::vector{policy("keep", "k", "/keep")}, until}, "org", "gen-1"));
  // Covers control characters, outer spaces, a relative path and a parent step. The s suffix keeps
  // the embedded NUL. The literal is split after \x85 because the b that follows would otherwise
  // be read as another hex digit.
  const std::string refused[] = {
      "/etc/passwd\0.txt"s, "/tmp\0/home/secret"s, "/srv/a\nb", "/srv/a\x7f",
      "/srv/a\xC2\x85" "b", "/srv/shared ", " /srv/shared", "relative", "/srv/../etc",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // The valid policy comes first, so storing policies one by one up to the bad path would show
    // up in the final check, which expects only "keep".
    auto failed = replace({std::vector{policy("ok", "a", "/srv/ok"), policy("bad", "b", path)}, until}, "org", "gen-2");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), policy_path_error());
  }
  auto records = load_enterprise_policy_records(db());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].managed_resource_id, "keep");
}

}  // namespace
}  // namespace morvane::file_access::testing
