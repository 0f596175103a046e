/*
 * Pins how JSON columns are read leniently and written strictly. Readers turn unusable text into
 * null or an empty list, while the value writer refuses what could not be read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delegation/delegation_rows.hpp"

namespace morvane::delegation::delegation_rows_test {
namespace {

using nlohmann::json;

// Surrounding whitespace is accepted, but trailing text spoils the whole value. A string list is
// all or nothing: one number among the strings empties it, whereas a value list takes items of
// mixed kinds.
TEST(DelegationColumnsTest, StoredJsonThatDoesNotReadAsItsKindIsNullOrEmpty) {
  EXPECT_EQ(parse_json_column(" \t{\"a\":1}\n"), json({{"a", 1}}));
  EXPECT_TRUE(parse_json_column("{\"a\":1} x").is_null());
  EXPECT_TRUE(parse_json_column("").is_null());
  EXPECT_EQ(parse_string_list_column("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  for (const char* text : {"[\"a\",1]", "{}", "null", "[", "[]"}) EXPECT_TRUE(parse_string_list_column(text).empty());
  EXPECT_EQ(parse_value_list_column("[\"a\",1,{}]").size(), 3u);
  EXPECT_TRUE(parse_value_list_column("{}").empty());
}

TEST(DelegationColumnsTest, WritersAreCompactWithSortedKeys) {
  // Inserting b before a shows that the output order comes from sorting.
  json payload = json::object();
  payload["b"] = 1;
  payload["a"] = "x";
  EXPECT_EQ(json_value_to_text(payload), R"({"a":"x","b":1})");
  EXPECT_EQ(value_list_to_json({}), "[]");
  EXPECT_EQ(value_list_to_json({json("s"), json(2), json({{"z", 1}, {"y", 2}})}), R"(["s",2,{"y":2,"z":1}])");
  EXPECT_EQ(string_list_to_json({"a", "b\"c"}), R"(["a","b\"c"])");
  // Text that would not read back is refused instead of stored.
  EXPECT_FALSE(json_value_to_text(json(std::string("\xff"))));
}

// Trimming covers Unicode spaces such as the no-break and ideographic ones. A blank string, a
// number and a null pointer all give no text.
TEST(DelegationColumnsTest, TrimmedJsonTextIsANonEmptyTrimmedString) {
  const json words = " \u00a0two words\u2003 ";
  EXPECT_EQ(trimmed_json_text(&words), "two words");
  const json blanks = "  \u3000 ";
  const json number = 3;
  EXPECT_FALSE(trimmed_json_text(&blanks));
  EXPECT_FALSE(trimmed_json_text(&number));
  EXPECT_FALSE(trimmed_json_text(nullptr));
}

}  // namespace
}  // namespace morvane::delegation::delegation_rows_test
