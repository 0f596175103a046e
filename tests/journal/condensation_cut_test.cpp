#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/condensation_cut.hpp"

namespace morvane::journal {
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
  std::smatch next;
  ASSERT_TRUE(std::regex_search(shown, next, std::regex(R"(\(read them with offsetCharacters (\d+)\))"))) << cut.size();
  const std::size_t head = shown.find('\n');
  EXPECT_EQ(std::stoull(next[1]), 500 + head / 2);

  const json pages = {{"structuredContent",
                       {{"pages", json::array({{{"pageNumber", 3}, {"text", std::string(200000, 'p')}}})},
                        {"nextOffsetPages", 20}}}};
  EXPECT_NE(cut_for_condensation(pages, 20000).find("(read them with offsetPages 2 and a smaller limitPages)"),
            std::string::npos);
}

}  // namespace
}  // namespace morvane::journal
