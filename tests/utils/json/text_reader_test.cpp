/*
 * Checks the JSON text reader itself: its depth limit, the position in each syntax error and the
 * kinds of the values it produces. The last test runs parse_json_text against parse_node, using
 * the node tree as the reference for both results and error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nested_arrays.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::json {
namespace {

TEST(TextReader, NestingLimit) {
  EXPECT_TRUE(parse_json_text(nested_arrays(127)));
  auto too_deep = parse_json_text(nested_arrays(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each opening is five characters, so the 128th brace stands at 127 * 5 + 1 = 636, where the
  // limit is reported.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  auto objects_too_deep = from_json_text<nlohmann::json>(objects);
  ASSERT_FALSE(objects_too_deep);
  EXPECT_EQ(objects_too_deep.error(), "recursion limit exceeded at line 1 column 636");
}

TEST(TextReader, SyntaxFailuresCarryPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count from 1. Input that ends too early is reported one past its last character, so
  // "[1," gives column 4 and the empty text column 1. Other failures point at the character that
  // breaks the rule: in "[01]" that is the 1 after the leading zero, and in "[1,]" the bracket
  // after the comma.
  const std::vector<Case> cases = {
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"[1,2]\n\n  ]", "trailing characters at line 3 column 3"},
      {"", "unexpected end of input at line 1 column 1"},
      {"[1,", "unexpected end of input at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "object key must be a string at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"nul", "unexpected end of input at line 1 column 4"},
      {"trUe", "invalid literal at line 1 column 3"},
      {"\"abc", "unterminated string at line 1 column 5"},
      {"\"a\tb\"", "unescaped control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 7"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(TextReader, ValuesKeepTheirKinds) {
  auto v = parse_json_text(R"({"u":18446744073709551615,"i":-3,"z":-0,"f":1.0,"e":2E1,"s":"\u00e9\ud83d\ude00\/","n":null})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->at("u").is_number_unsigned());
  EXPECT_EQ(v->at("u").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v->at("i").get<std::int64_t>(), -3);
  EXPECT_TRUE(v->at("z").is_number_integer());
  EXPECT_TRUE(v->at("f").is_number_float());
  EXPECT_TRUE(v->at("e").is_number_float());
  EXPECT_EQ(v->at("e").get<double>(), 20.0);
  EXPECT_EQ(v->at("s").get<std::string>(), "é😀/");
  EXPECT_TRUE(v->at("n").is_null());

  // A repeated key inside a free value keeps the last value.
  auto repeated = parse_json_text(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("a"), 2);
}

// Spells the type of a value and of everything below it as letters, depth first: [-2,2.5] gives
// "cfh" for array, integer, float. This catches what a dump hides, since a signed and an unsigned
// 1 print alike. Keys are not included, so the dump comparison is still needed.
std::string kinds(const nlohmann::json& value) {
  std::string out(1, static_cast<char>('a' + static_cast<int>(value.type())));
  if (value.is_structured())
    for (const auto& item : value) out += kinds(item);
  return out;
}

// Values parsed in one step agree with the node tree in kind and content, and
// whatever the tree refuses is refused with the tree's own text.
TEST(TextReader, ValuesMatchTheNodeTree) {
  // The list mixes accepted and refused texts, because the comparison covers both outcomes.
  const std::vector<std::string> texts = {
      R"({"a":-0,"b":[1,-2,2.5,18446744073709551615,18446744073709551616],"c":"\u00e9\ud83d\ude00"})",
      R"({"k":1,"k":{"x":null},"z":[true,false,{}]})",
      "1e-400",
      " \n\t\"x\"\r\n",
      "\xEF\xBB\xBF{}",
      "1e400",
      "[\"\\ud800\"]",
      "\"\x01\"",
      "\"\xC3\"",
      "[01]",
      nested_arrays(64),
      nested_arrays(100),
      nested_arrays(128),
  };
  for (const auto& text : texts) {
    const auto value = parse_json_text(text);
    const auto node = parse_node(text);
    // Both must agree on success first; after that, checking node alone is enough to know whether
    // value holds an error or a result.
    ASSERT_EQ(value.has_value(), node.has_value()) << text;
    if (!node) {
      EXPECT_EQ(value.error(), node.error().text()) << text;
      // A refused text has no tree to convert, so the comparisons below must not run.
      continue;
    }
    const nlohmann::json tree = node_to_value(*node);
    EXPECT_EQ(value->dump(), tree.dump()) << text;
    EXPECT_EQ(kinds(*value), kinds(tree)) << text;
  }
}

}  // namespace
}  // namespace morvane::json
