/*
 * Checks how version texts are split into their parts, which texts are refused, and how
 * compare_versions orders the parsed results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/semantic_version.hpp"

namespace morvane {
namespace {

TEST(SemanticVersionTest, ReadsPreReleaseAndBuildAndRefusesTheRest) {
  auto full = parse_semantic_version("1.2.3-rc.1+build.7");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "7"}));
  // Among the refused are leading zeros, also in a numeric pre-release part, empty parts between
  // or after separators, an underscore and a trailing space.
  for (const char* bad : {"", "0.1", "0.1.9.1", "v0.1.9", "01.1.9", "0.1.9-", "0.1.9-01", "0.1.9+", "0.1.9-a..b",
                          "0.1.9-a_b", "0.1.9 "}) {
    auto parsed = parse_semantic_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("invalid semantic version: ") + bad);
  }
}

TEST(SemanticVersionTest, PrecedenceOrdersPreReleasesBelowTheirRelease) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {"0.1.9-alpha",   "0.1.9-alpha.1", "0.1.9-alpha.beta", "0.1.9-beta.2",
                                              "0.1.9-beta.11", "0.1.9-rc.1",    "0.1.9",            "0.1.9+build.1",
                                              "0.1.10",        "0.2.0",         "1.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = parse_semantic_version(ascending[i]).value();
    const auto higher = parse_semantic_version(ascending[i + 1]).value();
    EXPECT_TRUE(compare_versions(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare_versions(parse_semantic_version("0.1.9").value(), parse_semantic_version("0.1.9").value()) == 0);
}

}  // namespace
}  // namespace morvane
