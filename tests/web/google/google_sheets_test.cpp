/*
 * Checks the sheet tools: parsing of column letters, the tool definitions, paged reading of values
 * and updates. The reading tests register a reply under the exact range they expect, so a wrongly
 * built range finds no reply and the call fails. Input errors are checked together with the
 * request count, which shows that they are caught before anything is sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "google_api_fixture.hpp"
#include "web/google/google_sheets.hpp"

namespace morvane::web::testing::google_sheets_test {
namespace {

using nlohmann::json;

// Quoting comes first and encoding second: the sheet name is put in single quotes with its
// apostrophe doubled, then the space becomes %20 while ', ! and : stay. The slash in the id
// becomes %2F.
constexpr const char* kBobsRange = "/v4/spreadsheets/s%2F1/values/'Bob''s%20list'!A1:Z200";

// Builds rows such as ["0", 0]. Starting from json::array() matters, because rows(0) must give an
// empty array and not null.
json rows(std::size_t count) {
  json values = json::array();
  for (std::size_t i = 0; i < count; ++i) values.push_back({std::to_string(i), i});
  return values;
}

TEST(SheetColumnTest, LettersAreTrimmedAndUpperCasedAndAnythingElseIsRefused) {
  struct Case {
    std::string given;
    std::string column;  // empty: refused
  };
  // Trimming covers Unicode spaces such as U+00A0. After it, one or more ASCII letters must
  // remain, so "b2", "é" and blank input are refused.
  const Case cases[] = {{"aa", "AA"}, {" c ", "C"}, {"\u00A0Z\t", "Z"}, {"b2", ""}, {"", ""}, {"  ", ""}, {"é", ""}};
  for (const auto& c : cases) {
    const auto parsed = parse_sheet_column(c.given);
    if (c.column.empty()) {
      // The message quotes the input as given, untrimmed, so two spaces appear as two spaces.
      EXPECT_EQ(parsed.error(), fmt::format("Invalid sheet column '{}'.", c.given));
    } else {
      EXPECT_EQ(parsed, c.column) << c.given;
    }
  }
}

TEST(SheetDefinitionsTest, ReadingToolsAreConcurrentAndTheUpdateIsExclusive) {
  const auto update = update_sheet_values_tool_definition();
  EXPECT_EQ(update.effect, "write");
  EXPECT_TRUE(update.exclusive);
  EXPECT_FALSE(update.concurrency_safe);
  // A braced list of plain strings becomes a JSON array, whereas the list of pairs used for
  // rowLimit below becomes an object.
  EXPECT_EQ(update.input_schema["required"], json({"spreadsheetId", "range", "values"}));
  const auto values = get_sheet_values_tool_definition();
  EXPECT_EQ(values.effect, "read_only");
  EXPECT_TRUE(values.concurrency_safe);
  EXPECT_EQ(values.input_schema["properties"]["rowLimit"],
            json({{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 50}}));
}

class SheetsTest : public GoogleApiTest {};

TEST_F(SheetsTest, ValuesAreReadInBoundedQuotedRangesWithPaging) {
  api_.reply("GET", kBobsRange, 200, json({{"range", "x"}, {"majorDimension", "ROWS"}, {"values", rows(200)}}).dump());
  // The missing start row means row 1, the missing columns mean A to Z, and 500 rows are reduced
  // to 200, which together give A1:Z200.
  const auto block = google_sheets_get_values(kApiToken, "s/1", "Bob's list", std::nullopt, 500, std::nullopt,
                                              std::nullopt);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(last().target,
            std::string(kBobsRange) + "?majorDimension=ROWS&valueRenderOption=FORMATTED_VALUE");
  // The reported range is the one that was built; the "x" in the server's reply is ignored.
  EXPECT_EQ((*block)["range"], "'Bob''s list'!A1:Z200");
  EXPECT_EQ((*block)["rowLimit"], 200);
  EXPECT_EQ((*block)["requestedRowLimit"], 500);
  EXPECT_EQ((*block)["returnedRows"], 200);
  // A block as long as its limit is taken to have more after it, and the next page starts at 1 +
  // 200 = 201.
  EXPECT_EQ((*block)["hasMore"], true);
  EXPECT_EQ((*block)["nextStartRow"], 201);
  EXPECT_EQ((*block)["majorDimension"], "ROWS");
  EXPECT_EQ((*block)["sheetName"], "Bob's list");

  // Zeroes count as one; a short block ends the paging; no values at all is an empty block.
  api_.reply("GET", "/v4/spreadsheets/s/values/'Todo'!C1:D1", 200, json({{"values", rows(0)}}).dump());
  // The sheet name is trimmed as well, and "c" and "d" become C and D. Start row 0 and limit 0
  // both turn into 1, so the range is the single row C1:D1.
  const auto one = google_sheets_get_values(kApiToken, "s", " Todo ", 0, 0, " c ", "d");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ((*one)["range"], "'Todo'!C1:D1");
  EXPECT_EQ((*one)["rowLimit"], 1);
  EXPECT_EQ((*one)["requestedRowLimit"], 1);
  EXPECT_EQ((*one)["hasMore"], false);
  EXPECT_TRUE((*one)["nextStartRow"].is_null());
  EXPECT_TRUE((*one)["majorDimension"].is_null());

  // Without a limit 50 rows are read, so a start at 51 ends at 51 + 50 - 1 = 100.
  api_.reply("GET", "/v4/spreadsheets/s/values/'T'!A51:Z100", 200, json({{"majorDimension", "ROWS"}}).dump());
  const auto empty = google_sheets_get_values(kApiToken, "s", "T", 51, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ((*empty)["values"], json::array());
  EXPECT_EQ((*empty)["returnedRows"], 0);

  const std::size_t seen = api_.request_count();
  EXPECT_EQ(google_sheets_get_values(kApiToken, "s", "T", 1, 5, "b2", std::nullopt).error(),
            "Invalid sheet column 'b2'.");
  // An empty column is an error, unlike an absent one, which takes the default.
  EXPECT_EQ(google_sheets_get_values(kApiToken, "s", "T", 1, 5, std::nullopt, "").error(),
            "Invalid sheet column ''.");
  EXPECT_EQ(api_.request_count(), seen);
}

TEST_F(SheetsTest, UpdatesSendTheValuesAsGivenWithTheirInputOption) {
  api_.reply("PUT", "/v4/spreadsheets/s/values/Sheet1!A1:B2", 200, R"({"updatedCells":2})");
  // Mixed types and an empty row are passed on as they are; rows need not have equal lengths.
  const json values = json::array({json::array({1, "a"}), json::array()});
  EXPECT_EQ(google_sheets_update_values(kApiToken, "s", "Sheet1!A1:B2", values, std::nullopt),
            json({{"updatedCells", 2}}));
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().target, "/v4/spreadsheets/s/values/Sheet1!A1:B2?valueInputOption=USER_ENTERED");
  EXPECT_EQ(last().header("content-type"), "application/json");
  // The body is compared as parsed JSON, so the order of its keys does not matter.
  EXPECT_EQ(json::parse(last().body), json({{"range", "Sheet1!A1:B2"}, {"majorDimension", "ROWS"}, {"values", values}}));
  ASSERT_TRUE(google_sheets_update_values(kApiToken, "s", "Sheet1!A1:B2", values, "RAW").has_value());
  EXPECT_EQ(last().target, "/v4/spreadsheets/s/values/Sheet1!A1:B2?valueInputOption=RAW");

  const std::size_t seen = api_.request_count();
  // An object, null and a string are each refused before any request.
  for (const json& wrong : {json::object(), json(), json("a")})
    EXPECT_EQ(google_sheets_update_values(kApiToken, "s", "A1", wrong, std::nullopt).error(),
              "values must be a two-dimensional array.");
  EXPECT_EQ(api_.request_count(), seen);

  api_.reply("GET", "/v4/spreadsheets/s%2F1", 200, R"({"spreadsheetId":"s/1"})");
  EXPECT_EQ(google_sheets_get_spreadsheet(kApiToken, "s/1"), json({{"spreadsheetId", "s/1"}}));
  EXPECT_EQ(last().target, "/v4/spreadsheets/s%2F1?fields=spreadsheetId%2Cproperties.title%2Csheets.properties");
}

}  // namespace
}  // namespace morvane::web::testing::google_sheets_test
