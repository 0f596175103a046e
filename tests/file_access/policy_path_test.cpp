/*
 * Fixes the text rules for policy paths: what is refused, the normal form of what passes, the
 * length limit and the keys used for comparison. The paths are plain strings and need not exist on
 * disk. Every refusal carries the same message, so a caller cannot tell from it which rule was
 * broken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "file_access/policy_path.hpp"

namespace morvane::file_access {
namespace {

// Spelled out here instead of being taken from policy_path_error(), so that a change of the
// wording is noticed.
const std::string kRefused = "Path must be an absolute path without aliases, wildcards or environment variables.";

TEST(PolicyPath, ValidatesAndNormalizes) {
  struct Case {
    std::string input;
    std::optional<std::string> normal;  // none: refused
  };
  // Blanks may stand inside a path, even at the start of a component, but not at either end of the
  // whole path; this includes the non-ASCII blanks U+00A0 and U+3000. Of the dotted names only "."
  // and ".." are refused, so "..." passes. The row with a NUL gives its length explicitly, because
  // a plain literal would end at the NUL and test "/a", a valid path.
  const Case cases[] = {
      {"/", "/"},
      {"/home/me", "/home/me"},
      {"/home/me/", "/home/me"},
      {"/data/Reports", "/data/Reports"},
      {"/\xC3\x84/\xC3\xB1", "/\xC3\x84/\xC3\xB1"},
      {"/a b/c", "/a b/c"},
      {"/a/ b", "/a/ b"},
      {"/a b/c ", std::nullopt},
      {" /a", std::nullopt},
      {"/a/\t", std::nullopt},
      {"/a\xC2\xA0", std::nullopt},
      {"/a\xE3\x80\x80", std::nullopt},
      {"/x/.hidden/a.b", "/x/.hidden/a.b"},
      {"/x/...", "/x/..."},
      {"", std::nullopt},
      {"relative/path", std::nullopt},
      {"~/notes", std::nullopt},
      {"//server/share", std::nullopt},
      {"//", std::nullopt},
      {"/a//b", std::nullopt},
      {"/a//", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/.", std::nullopt},
      {"/a*b", std::nullopt},
      {"/a?b", std::nullopt},
      {"/a\"b", std::nullopt},
      {"/a<b", std::nullopt},
      {"/a>b", std::nullopt},
      {"/a|b", std::nullopt},
      {"/%HOME%/x", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a\nb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a\xC2\x85", std::nullopt},
      {"/a\xFF", std::nullopt},
      {"C:\\Users", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = validate_policy_path(c.input);
    if (c.normal) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.normal);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), kRefused);
    }
  }
}

TEST(PolicyPath, LengthLimitIs4096Bytes) {
  // Puts a slash at every index divisible by 100, which keeps each component at 99 bytes or fewer
  // and leaves the total length as the only limit in play. The last byte, at index 4095, is an
  // 'a', so no trailing slash is dropped.
  std::string at_limit = "/";
  while (at_limit.size() < 4096) at_limit += at_limit.size() % 100 == 0 ? '/' : 'a';
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(validate_policy_path(at_limit).has_value());
  // One more byte makes 4097.
  EXPECT_EQ(validate_policy_path(at_limit + "a").error(), kRefused);
  EXPECT_EQ(policy_path_error(), kRefused);
}

// Grants must not widen across case: two spellings are two folders here.
TEST(PolicyPath, ComparisonKeysKeepCase) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Case is kept beyond ASCII too: the third row differs only in upper and lower case of one
  // umlaut.
  const Case cases[] = {
      {"/data/Reports", "/data/reports", false},
      {"/DATA/x", "/data/x", false},
      {"/data/\xC3\x84", "/data/\xC3\xA4", false},
      {"/data/reports", "/data/reports", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(path_compare_key(c.a) == path_compare_key(c.b), c.same);
  }
  EXPECT_EQ(path_compare_key(std::filesystem::path("/data/Reports")), "/data/Reports");
  EXPECT_EQ(strip_verbatim_prefix(std::filesystem::path("/data/Reports")), "/data/Reports");
  // The byte FF is not valid UTF-8 and comes out as the replacement character U+FFFD, three bytes
  // long.
  EXPECT_EQ(strip_verbatim_prefix(std::filesystem::path("/bad\xFF")), "/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace morvane::file_access
