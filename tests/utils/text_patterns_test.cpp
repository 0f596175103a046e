#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_patterns/text_patterns.hpp"

namespace morvane::testing {
namespace {

// The tests' checks lean on these: a match of part of the text is not a
// whole match, and the groups are the match's.
TEST(TextPatterns, WholeAndPartMatchesTellApartAndGiveTheirGroups) {
  EXPECT_TRUE(whole_match("task 12 was cancelled", R"(task \d+ was cancelled)"));
  EXPECT_FALSE(whole_match("the task 12 was cancelled", R"(task \d+ was cancelled)"));
  EXPECT_TRUE(part_match("the task 12 was cancelled", R"(task \d+ was cancelled)"));
  EXPECT_FALSE(part_match("the task was cancelled", R"(task \d+ was cancelled)"));

  std::vector<std::string> groups;
  ASSERT_TRUE(whole_match("merged-v1-2.pdf", R"(merged-(.*)\.pdf)", groups));
  EXPECT_EQ(groups, (std::vector<std::string>{"merged-v1-2.pdf", "v1-2"}));
  ASSERT_TRUE(part_match("(read them with offsetCharacters 740) more", R"(offsetCharacters (\d+))", groups));
  EXPECT_EQ(groups, (std::vector<std::string>{"offsetCharacters 740", "740"}));
  EXPECT_FALSE(whole_match("merged.docx", R"(merged-(.*)\.pdf)", groups));

  EXPECT_EQ(replace_matches("a duration_ms=12 b duration_ms=3", "duration_ms=[0-9]+", "duration_ms=N"),
            "a duration_ms=N b duration_ms=N");
  EXPECT_EQ(replace_matches("k=v", "(\\w)=(\\w)", "$2=$1"), "v=k");
}

}  // namespace
}  // namespace morvane::testing
