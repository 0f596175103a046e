/*
 * Checks how a manifest version is read out of a stored key and how the store uses it to accept or
 * refuse the next manifest. The first test calls the parser alone. The fixture tests fill the
 * store with generations in different states, then ask it to validate a version or to name the
 * current manifest. Validation looks at one organization's generations, and their states decide
 * which of them count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

class VersionGuardTest : public testing::EnterpriseDbTest {};

TEST(ManifestKeyVersionTest, ReadsTheNumberAfterTheFirstMarker) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> version;
  };
  // The digits must follow "-m" and be closed by another hyphen, so "x-m12" gives nothing. A plus
  // sign is accepted and a minus sign is not. The largest 64-bit value parses, while one more
  // gives no version instead of wrapping to 0.
  for (const Case& c : std::vector<Case>{{"process-version-v2-m5-abc", 5},
                                         {"-m+7-", 7},
                                         {"x-m7-y-m9-z", 7},
                                         {"x-m18446744073709551615-", 18446744073709551615ull},
                                         {"x-m18446744073709551616-", std::nullopt},
                                         {"no marker", std::nullopt},
                                         {"x-m12", std::nullopt},
                                         {"x-m-5-", std::nullopt},
                                         {"x-m+-", std::nullopt},
                                         {"x-m1a-", std::nullopt}}) {
    EXPECT_EQ(manifest_key_version(c.id), c.version) << c.id;
  }
}

TEST_F(VersionGuardTest, AcceptedVersionsBlockRollbacksAndReusedNumbers) {
  // For E the highest accepted version is 5: the failed 9 does not count, the key without a
  // version is passed over, and the 9 of F belongs to another organization.
  add_generation("g3", "E", "k-m3-a", "retired");
  add_generation("g5", "E", "k-m5-a", "current");
  add_generation("g9", "E", "k-m9-a", "failed");
  add_generation("gx", "E", "unversioned", "retiring");
  add_generation("f9", "F", "k-m9-a", "current");
  struct Case {
    std::uint64_t version;
    std::string key;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {4, "k-m4-a", "Enterprise manifest rollback was blocked: received version 4, previously accepted 5."},
           {5, "k-m5-b", "Enterprise manifest version 5 was already accepted with different content."},
           {5, "k-m5-a", ""},
           {6, "anything", ""}}) {
    auto checked = store().validate_version("E", c.version, c.key);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(checked.has_value()) << c.version << " " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.version;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // G has no generations, so there is nothing to roll back from and even version 0 passes.
  EXPECT_TRUE(store().validate_version("G", 0, "k").has_value());
}

// A retired generation blocks rollbacks by itself, with no current one beside it: 6 is below the 7
// read from "+7".
TEST_F(VersionGuardTest, AStoredKeyWithASignReadsAsItsNumber) {
  add_generation("g7", "E", "-m+7-", "retired");
  auto lower = store().validate_version("E", 6, "k");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error(), "Enterprise manifest rollback was blocked: received version 6, previously accepted 7.");
}

TEST_F(VersionGuardTest, CurrentManifestIsTheCurrentGenerationsKeyOnly) {
  add_generation("g1", "E", "K1", "retiring");
  auto none = store().current_manifest("E");
  ASSERT_TRUE(none.has_value()) << none.error();
  // Two layers are checked: the lookup succeeded, and the optional inside it is empty because a
  // retiring generation is not the current one.
  EXPECT_FALSE(none->has_value());
  add_generation("g2", "E", "K2", "current");
  auto current = store().current_manifest("E");
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(*current, "K2");
}

}  // namespace
}  // namespace morvane::enterprise
