/*
 * Checks sax_parse_plain, a reader that takes common JSON and refuses the rest, against nlohmann's
 * parser. plain_tree runs the reader into nlohmann's tree builder, and same compares the outcome
 * with json::parse. Refusing a valid text is allowed for the listed unusual forms, but a text that
 * is taken must give the same tree. Hand-picked texts, special bytes at each offset and randomly
 * altered texts test this in turn.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/plain_sax.hpp"
#include "support/bent_text.hpp"

namespace morvane::json::plain_sax_test {
namespace {

using nlohmann::json;

// Same kinds all the way down (signed and unsigned integers apart), same texts.
bool same(const json& a, const json& b) {
  // Equal sizes are settled first, because the loops below advance through both sides but test
  // only the end of a.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same(a[k], b[k])) return false;
    return true;
  }
  // Comparing the printed form tells -0.0 from 0.0, which == would call equal.
  return a.dump() == b.dump();
}

// The tree nlohmann's own handler builds from the reader's events.
std::optional<json> plain_tree(const std::string& text) {
  json out;
  // The builder writes into out by reference; false keeps it from throwing on errors. A partly
  // built tree is dropped when the reader refuses.
  nlohmann::detail::json_sax_dom_parser<json> builder(out, false);
  if (!sax_parse_plain(text, builder)) return std::nullopt;
  return out;
}

TEST(PlainSax, ReportsPlainTextAsNlohmannDoes) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,0,-0,123456789012345678,-123456789012345678,1.5,-0.0,2e3,1E+2,4.9e-3],"a":{"b":null}})",
      " \n\t{ \"k\" : [ true , false , null , [ ] , { } ] }\r\n",
      R"(["plain","esc \" \\ \/ \b \f \n \r \t","caf\u00e9"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF\x7F\"]",
      "\"top\"", "7", "-7", "[[[[[]]]]]",
  };
  for (const auto& text : texts) {
    const auto tree = plain_tree(text);
    if (text.find("\\u") != std::string::npos) {
      EXPECT_FALSE(tree) << text;  // left to nlohmann
      continue;
    }
    ASSERT_TRUE(tree) << text;
    EXPECT_TRUE(same(*tree, json::parse(text))) << text;
  }
}

TEST(PlainSax, LeavesTheUnusualAndTheWrongToNlohmann) {
  for (const std::string text :
       {"\xEF\xBB\xBF{}", "1234567890123456789", "1e400", "-1e400", "", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.",
        "-", ".5", "+1", "1e", "[1 2]", "{\"a\" 1}", "{a:1}", "\"\t\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xE0\x9F\xBF\"", "\"\x80\"", "\"\\x\"", "\"abc", "[] []", "tru", "nul", "NaN"}) {
    EXPECT_FALSE(plain_tree(text)) << text;
  }
  // The brackets are balanced, so it is the depth of 600 that makes the reader refuse.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(plain_tree(deep));
}

// Texts are scanned a word of eight bytes at a time: whatever ends a plain
// run must be found at every offset of a word, in texts of every length.
TEST(PlainSax, FindsWhatEndsAPlainRunAtEveryOffset) {
  for (const std::string special : {"\\\"", "\\n", "\\/", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x01", "\x7F", "\x80", "\xFF", "\"", "\\"}) {
    // Lengths up to 20 span more than two words, and the special part is placed at each position,
    // both ends included.
    for (std::size_t length = 0; length <= 20; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = "[\"" + std::string(at, 'a') + special + std::string(length - at, 'b') + "\"]";
        // Nlohmann decides which outcome is expected. A lone backslash, for example, is valid
        // before a 'b', where it forms \b, but at the end it escapes the closing quote and leaves
        // the string open.
        const json parsed = json::parse(text, nullptr, false);
        const auto tree = plain_tree(text);
        if (parsed.is_discarded()) {
          EXPECT_FALSE(tree) << text;
        } else {
          ASSERT_TRUE(tree) << text;
          EXPECT_TRUE(same(*tree, parsed)) << text;
        }
      }
    }
  }
}

// Whatever the reader takes, nlohmann takes alike: texts bent at random.
TEST(PlainSax, NeverTakesWhatNlohmannReadsOtherwise) {
  const std::vector<std::string> seeds = {
      R"({"name":"Peer","skills":[{"id":"s-1","tags":["a","b"],"n":[0,-1,2.5e-3]}],"ok":true,"no":null})",
      "[\"caf\xC3\xA9\",\"\\n\\\"\",123,-0.5,{\"a\":{}}]",
      R"({"description":"Does one thing well, then the next","url":"http://127.0.0.1:9/a/longer/path"})",
  };
  const std::string alphabet = "\"\\{}[],:0-+.eE u1 \t\n\xC3\xA9\xED\xF4\x80\x01tfn/";
  // The fixed seed gives the same sequence of random numbers on each run.
  std::mt19937 random(7);
  std::size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = morvane::testing::bent_text(seeds[round % seeds.size()], alphabet, random);
    const auto tree = plain_tree(text);
    // A refusal proves nothing wrong, so only accepted texts are compared.
    if (!tree) continue;
    ++taken;
    const json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    ASSERT_TRUE(same(*tree, parsed)) << text;
  }
  // Without this the test would also pass if the reader refused nearly everything.
  EXPECT_GT(taken, 1000u);
}

}  // namespace
}  // namespace morvane::json::plain_sax_test
