#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "journal/condensation_cut.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::journal::condensation_cut_test {
namespace {

using nlohmann::json;

TEST(CondensationCut, DigitsAreGroupedInThrees) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1048576, "1,048,576"}, {20971520, "20,971,520"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(grouped_digits(value), text);
}

// A text of 20 MiB keeps its head and tail; the note states its exact size,
// and the cut result is still the result's JSON.
TEST(CondensationCut, AHugeTextIsCutToItsHeadAndTailStatingItsSize) {
  const std::string big = std::string(10u << 20, 'h') + std::string(10u << 20, 't');
  const json result = {{"content", json::array({{{"type", "text"}, {"text", big}}})}, {"isError", false}};
  const std::string cut = cut_for_condensation(result, 100000);
  EXPECT_LT(cut.size(), 101000u);
  EXPECT_GT(cut.size(), 99000u);
  const json parsed = json::parse(cut);
  const std::string text = parsed["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("hhhh"));
  EXPECT_TRUE(text.ends_with("tttt"));
  EXPECT_NE(text.find("of this text's 20,971,520 bytes are left out here; the complete result is stored and readable "
                      "page by page with get_step_output"),
            std::string::npos)
      << text.substr(text.find('['), 300);
  EXPECT_EQ(parsed["isError"], false);
  // A result that fits is its JSON unchanged.
  EXPECT_EQ(cut_for_condensation(result, big.size() * 2), result.dump());
}

// A tool that pages its own output is told where the part left out starts.
TEST(CondensationCut, SelfPagingToolsNameTheNextWindow) {
  // Two-byte characters: the window counts characters, never half of one.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "\xC3\xA9";
  const json extract = {{"structuredContent", {{"text", text}, {"offsetCharacters", 500}, {"hasMore", true}}}};
  const std::string cut = cut_for_condensation(extract, 20000);
  const std::string shown = json::parse(cut)["structuredContent"]["text"];
  std::vector<std::string> next;
  ASSERT_TRUE(morvane::testing::part_match(shown, R"(\(read them with offsetCharacters (\d+)\))", next)) << cut.size();
  const std::size_t head = shown.find('\n');
  EXPECT_EQ(std::stoull(next[1]), 500 + head / 2);

  const json pages = {{"structuredContent",
                       {{"pages", json::array({{{"pageNumber", 3}, {"text", std::string(200000, 'p')}}})},
                        {"nextOffsetPages", 20}}}};
  EXPECT_NE(cut_for_condensation(pages, 20000).find("(read them with offsetPages 2 and a smaller limitPages)"),
            std::string::npos);
}

// Cells are mostly structure around short values: cutting texts cannot take
// off enough, so the longest list keeps its head and tail rows, and the cut
// stays about the size asked for, never larger than the result.
TEST(CondensationCut, AGridOfShortValuesKeepsItsFirstAndLastRows) {
  json rows = json::array();
  for (int row = 0; row < 500; ++row) {
    json cells = json::array();
    for (int column = 0; column < 100; ++column) {
      const int n = row * 100 + column;
      cells.push_back({{"raw", std::to_string(n)}, {"type", "number"}, {"value", n}});
    }
    rows.push_back(std::move(cells));
  }
  const json result = {{"structuredContent", {{"output", {{"range", "A1:CV500"}, {"rows", rows}}}}}};
  const std::size_t whole = result.dump().size();
  for (const std::size_t keep : {std::size_t{100000}, std::size_t{20000}, whole - 1000}) {
    SCOPED_TRACE(keep);
    const std::string cut = cut_for_condensation(result, keep);
    EXPECT_LE(cut.size(), keep);
    EXPECT_GT(cut.size(), keep / 2);
    const json shown = json::parse(cut)["structuredContent"]["output"];
    EXPECT_EQ(shown["range"], "A1:CV500");
    const json& kept = shown["rows"];
    ASSERT_GE(kept.size(), 3u);
    EXPECT_EQ(kept.front(), rows.front());
    EXPECT_EQ(kept.back(), rows.back());
    std::vector<std::string> left;
    std::size_t notes = 0;
    for (const json& item : kept) {
      if (!item.is_string()) continue;
      ++notes;
      const std::string note = item;
      ASSERT_TRUE(morvane::testing::part_match(note, R"(^\[\.\.\. (\d+) of this list's 500 items are left out here)", left))
          << note;
      EXPECT_EQ(std::stoul(left[1]), 500 - (kept.size() - 1));
    }
    EXPECT_EQ(notes, 1u);
  }
}

// Where neither texts nor lists can shed enough, the text itself is cut:
// the size stays bounded.
TEST(CondensationCut, AnObjectOfManyShortMembersIsStillBounded) {
  json members = json::object();
  for (int i = 0; i < 20000; ++i) members["k" + std::to_string(i)] = i;
  const std::string cut = cut_for_condensation(members, 10000);
  EXPECT_LE(cut.size(), 10000u + 300);
  EXPECT_NE(cut.find("bytes are left out here"), std::string::npos);
}

}  // namespace
}  // namespace morvane::journal::condensation_cut_test
