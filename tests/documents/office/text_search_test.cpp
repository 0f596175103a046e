/*
 * Searches plain strings for a query and checks the offsets, the snippets cut around a match and
 * the limits on how many results return. Offsets and snippet lengths are in bytes, which matters
 * as soon as the text holds letters of more than one byte.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/office/text_search.hpp"

namespace morvane::documents::text_search_test {
namespace {

using nlohmann::json;

TEST(TextSearch, SnippetsBoundsAndCounts) {
  const std::string long_text = std::string(1000, 'x') + "Needle" + std::string(300, 'y');
  const json far = search_text_matches(long_text, {{"query", "needle"}});
  ASSERT_EQ(far["results"].size(), 1u);
  EXPECT_EQ(far["results"][0]["offset"], 1000);
  // 80 bytes before, the match and 160 after, cut from the text as written.
  EXPECT_EQ(far["results"][0]["snippet"], std::string(80, 'x') + "Needle" + std::string(160, 'y'));
  EXPECT_EQ(search_text_matches(long_text, {{"query", "needle"}, {"caseSensitive", true}})["results"].size(), 0u);

  // A snippet that would start inside a two-byte letter gives no result but
  // still counts toward maxResults.
  const std::string accented = "\xC3\xA4" + std::string(79, 'a') + "b" + std::string(10, 'c') + "b";
  // The first b is at byte 81, so its snippet would start at byte 1, inside the two-byte letter.
  // It yields nothing yet uses up the single result allowed; the second b, at byte 92, is never
  // reached.
  const json cut = search_text_matches(accented, {{"query", "b"}, {"maxResults", 1}});
  EXPECT_EQ(cut["results"].size(), 0u);
  EXPECT_EQ(search_text_matches(accented, {{"query", "b"}})["results"].size(), 1u);

  std::string many;
  for (int i = 0; i < 300; ++i) many += "ab ";
  EXPECT_EQ(search_text_matches(many, {{"query", "ab"}})["results"].size(), 50u);
  // With 300 matches at hand, the default is 50, 1000 is lowered to 200, 0 is raised to 1, and the
  // fractional 2.5 counts as not given.
  EXPECT_EQ(search_text_matches(many, {{"query", "ab"}, {"maxResults", 1000}})["results"].size(), 200u);
  EXPECT_EQ(search_text_matches(many, {{"query", "ab"}, {"maxResults", 0}})["results"].size(), 1u);
  EXPECT_EQ(search_text_matches(many, {{"query", "ab"}, {"maxResults", 2.5}})["results"].size(), 50u);
  EXPECT_EQ(search_text_matches(many, json::object()).dump(), R"({"query":"","results":[]})");
}

}  // namespace
}  // namespace morvane::documents::text_search_test
