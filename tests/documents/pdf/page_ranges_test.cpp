/*
 * Checks how page selections and rotations turn into page lists or error messages. Both tests walk
 * a table of cases, where a filled error text marks a case that must fail with exactly that
 * message, and then try inputs that need a document of another size or shape.
 */
#include "documents/pdf/page_ranges.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morvane::documents::page_ranges_test {
namespace {

using nlohmann::json;

TEST(PageRangesTest, SelectionsOnAFivePageDocument) {
  struct Case {
    std::string selection;
    PageList pages;
    std::string error;
  };
  // Order and repeats are kept, so "3,1,1" gives 3, 1, 1, and empty pieces between commas are
  // skipped. A piece is split at its first dash: "1-2-3" leaves "2-3" as the end number the
  // message quotes, and "-3" leaves an empty start.
  const std::vector<Case> cases = {
      {"1-3, 5", {1, 2, 3, 5}, ""},
      {"3,1,1", {3, 1, 1}, ""},
      {", ,2,,", {2}, ""},
      {"2 - 4", {2, 3, 4}, ""},
      {"+2", {2}, ""},
      {"", {}, "Page selection did not include any pages."},
      {" , ,", {}, "Page selection did not include any pages."},
      {"0", {}, "Page number 0 is outside the document range 1-5."},
      {"6-9", {}, "Page number 6 is outside the document range 1-5."},
      {"-3", {}, "Invalid page number ''."},
      {"1-2-3", {}, "Invalid page number '2-3'."},
      {"4-2", {}, "Invalid page range '4-2': start is after end."},
      {"99999999999999999999", {}, "Invalid page number '99999999999999999999'."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_page_range(c.selection, 5);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.selection << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.pages) << c.selection;
    } else {
      ASSERT_FALSE(parsed) << c.selection;
      EXPECT_EQ(parsed.error(), c.error) << c.selection;
    }
  }
  // With no pages the last page is 0, so the message reads 1-0 and even page 1 is outside.
  EXPECT_EQ(parse_page_range("1", 0).error(), "Page number 1 is outside the document range 1-0.");
}

TEST(PageRangesTest, TransformSelectionAndRotations) {
  // reorderPages wins over the other two keys, so neither page 2 nor page 1 plays a part here.
  EXPECT_EQ(*select_pdf_pages(json{{"reorderPages", "3,1"}, {"keepPages", "2"}, {"removePages", "1"}}, 5),
            (PageList{3, 1}));
  // A reorderPages that is a number instead of a string is passed over without an error, and
  // keepPages decides.
  EXPECT_EQ(*select_pdf_pages(json{{"reorderPages", 3}, {"keepPages", "2"}}, 5), (PageList{2}));
  EXPECT_EQ(*select_pdf_pages(json{{"removePages", "2-3"}}, 5), (PageList{1, 4, 5}));
  // Removing all five pages is a success with an empty list, unlike an empty selection text, which
  // is an error.
  EXPECT_TRUE(select_pdf_pages(json{{"removePages", "1-5"}}, 5)->empty());
  EXPECT_EQ(*select_pdf_pages(json::object(), 2), (PageList{1, 2}));

  struct Case {
    json rotate;
    std::vector<int> turns_of_page_1;  // the quarter turns given to page 1, member by member
    std::string error;
  };
  // Integers wrap to a full turn: 450 is 360 + 90, one quarter turn, and -90 is 270, three. A
  // floating 90.0 or the string "90" counts as no turn and is not refused, while the integer 45
  // is.
  const std::vector<Case> cases = {
      {{{"1", 450}}, {1}, ""},
      {{{"1", -90}}, {3}, ""},
      {{{"1", 90.0}}, {0}, ""},
      {{{"1", "90"}}, {0}, ""},
      {{{"1", 45}}, {}, "rotatePages values must be one of 0, 90, 180, or 270 degrees."},
      {{{"9", 90}}, {}, "Page number 9 is outside the document range 1-3."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_page_rotations(json{{"rotatePages", c.rotate}}, 3);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.rotate;
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<int> turns;
    for (const auto& rotation : *parsed) turns.push_back(rotation.quarter_turns);
    EXPECT_EQ(turns, c.turns_of_page_1) << c.rotate;
  }
  // Members apply in name order: "1-3" before "2", so page 2 ends at 90.
  auto ordered = parse_page_rotations(json{{"rotatePages", {{"2", 90}, {"1-3", 180}}}}, 3);
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].pages, (PageList{1, 2, 3}));
  EXPECT_EQ((*ordered)[1].pages, (PageList{2}));
  // A rotatePages that is not an object gives no rotations and no error.
  EXPECT_TRUE(parse_page_rotations(json{{"rotatePages", "1"}}, 3)->empty());
}

}  // namespace
}  // namespace morvane::documents::page_ranges_test
