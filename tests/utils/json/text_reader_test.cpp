#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json/codec.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::json {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TextReader, NestingLimit) {
  EXPECT_TRUE(parse_json_text(nested_arrays(127)));
  auto too_deep = parse_json_text(nested_arrays(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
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

}  // namespace
}  // namespace morvane::json
