/*
 * Covers the canonical JSON writer, the quick check that a text is already canonical, and strict
 * value equality. The writer's bytes are pinned with golden cases. The check is then tested
 * against the writer in both directions: a text it passes must be reproduced from its parsed
 * value, and listed values must be written as texts it passes. It may refuse a canonical text, but
 * must not pass one that the writer would spell otherwise.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nested_arrays.hpp"
#include "utils/json/canonical.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::json {
namespace {

// These bytes are hashed and compared across restarts: they must never change.
TEST(CanonicalJson, GoldenBytes) {
  struct Case {
    nlohmann::json value;
    std::string bytes;
  };
  // Keys are added out of order to show sorting by bytes: "Alpha" comes before "a" because 0x41 is
  // less than 0x61, "ab" before "alpha", and "été" last because its first UTF-8 byte is 0xC3.
  nlohmann::json built = nlohmann::json::object();
  built["zeta"] = 1;
  built["\u00e9t\u00e9"] = 0;
  built["Alpha"] = -2;
  built["alpha"] = 2.5;
  built["ab"] = nlohmann::json::array({true, false, nullptr});
  built["a"] = "x\"\\/\n\t\x01é";
  const std::vector<Case> cases = {
      {built, "{\"Alpha\":-2,\"a\":\"x\\\"\\\\/\\n\\t\\u0001é\",\"ab\":[true,false,null],\"alpha\":2.5,\"zeta\":1,\"été\":0}"},
      {nlohmann::json::parse(R"({"b":{"d":[],"c":{}},"a":[1.0,1,0.1,1e21,-0.0]})"),
       R"({"a":[1.0,1,0.1,1e+21,-0.0],"b":{"c":{},"d":[]}})"},
      {nlohmann::json(18446744073709551615ull), "18446744073709551615"},
      {nlohmann::json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {nlohmann::json("plain"), "\"plain\""},
      {nlohmann::json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.bytes);
}

TEST(CanonicalJson, EqualValuesGiveEqualBytes) {
  // The two texts differ in blanks, in member order and in whether é is escaped; none of that may
  // reach the canonical bytes.
  auto a = parse_json_text(R"({ "b" : [1, 2], "a" : {"y": null, "x": "é"} })");
  auto b = parse_json_text(R"({"a":{"x":"\u00e9","y":null},"b":[1,2]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(canonical_json(*a), canonical_json(*b));
}

// Whatever the check lets through must come back byte for byte from its value.
void expect_passed_texts_round_trip(const std::vector<std::string>& texts) {
  // Refused texts are skipped, so lists of either kind can be passed in.
  for (const auto& text : texts) {
    if (!is_canonical_json_text(text)) continue;
    auto value = parse_json_text(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(canonical_json(*value), text);
  }
}

TEST(CanonicalText, PassesTheWritersOwnFormOnly) {
  const std::vector<std::string> canonical = {
      "null", "true", "false", "0", "-1", "123456789012345678", "-123456789012345678", "1.5", "-0.0", "1e+21",
      "1e-07", "1e+300", "5e-324", "1e+05", "12345.0", "0.1", R"("")", R"("plain")", R"("\"\\\b\f\n\r\t")",
      R"("\u0000\u0001\u001f\u000b")", "\"\x7f/\"", "\"é日本語😀\"", "[]", "{}", R"([[],{},[null]])",
      R"({"":0,"A":1,"a":{"b":[1,2.5,"x"]},"é":null})", nested_arrays(64),
      // A text longer than one scan chunk, escapes at both ends.
      "\"\\n" + std::string(40, 'x') + "\\\"\"",
  };
  // Some of these are not JSON at all; others parse but are spelled differently from the writer's
  // form, such as unsorted or repeated keys, needless escapes, or 100000.0, which the writer gives
  // as 1e+05.
  const std::vector<std::string> other = {
      "", " null", "null ", "nul", "truex", "{ }", "[1, 2]", "[1,]", "{\"a\"}", "{\"a\":}", R"({"b":1,"a":2})",
      R"({"a":1,"a":2})", R"("\/")", R"("\u0041")", R"("\u001F")", R"("\u0008")", R"("\u000a")", R"("\x")",
      "-0", "01", "+1", ".5", "1.", "1.50", "1E5", "1e5", "100000.0", "1.0e+00", "1e400",
      "\xEF\xBB\xBFnull", "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"a\tb\"", "\"open", "[", "\"\\",
      "\"\\u00", "[1]]",
  };
  // Canonical all the same, but left to the slower way.
  const std::vector<std::string> declined = {R"({"\n":1})", "1234567890123456789", nested_arrays(65)};
  for (const auto& text : canonical) EXPECT_TRUE(is_canonical_json_text(text)) << text;
  for (const auto& text : other) {
    EXPECT_FALSE(is_canonical_json_text(text)) << text;
    // A text that parses was rightly refused only if the writer gives different bytes for its
    // value.
    auto value = parse_json_text(text);
    if (value) EXPECT_NE(canonical_json(*value), text);
  }
  // Refusal here does not mean the text is wrong: the writer reproduces it exactly. The limits
  // show against the first list: 18 digits pass and 19 are declined, 64 nested arrays pass and 65
  // are declined.
  for (const auto& text : declined) {
    EXPECT_FALSE(is_canonical_json_text(text)) << text;
    EXPECT_EQ(canonical_json(*parse_json_text(text)), text);
  }
  expect_passed_texts_round_trip(canonical);
  expect_passed_texts_round_trip(other);
}

TEST(CanonicalText, PassesWhatTheWriterMakesOfValues) {
  // The values reach for the edges of the number formats, and for strings with control characters.
  // The explicit length 5 keeps the NUL byte and the x after it, which a plain C string would cut
  // off.
  const std::vector<nlohmann::json> values = {
      nlohmann::json::parse(R"({"z":[1,-2,0.25,1e-300],"a":{"k":"v\u0007\"","j":[]},"m":"\u00e9\ud83d\ude00"})"),
      nlohmann::json(std::numeric_limits<double>::max()),
      nlohmann::json(std::numeric_limits<double>::min()),
      nlohmann::json(-123.456e-7),
      nlohmann::json(std::int64_t{-99999999999999999}),
      nlohmann::json(std::string("nul\0x", 5)),
      nlohmann::json::array({nullptr, true, false, nlohmann::json::object(), "\x1f"}),
  };
  for (const auto& value : values) {
    const std::string text = canonical_json(value);
    EXPECT_TRUE(is_canonical_json_text(text)) << text;
  }
}

TEST(StrictEquality, IntegersAndFloatsDiffer) {
  struct Case {
    nlohmann::json a;
    nlohmann::json b;
    bool equal;
  };
  // An integer never equals a float, even inside a container, but signed and unsigned storage of
  // the same number does. -1 and 18446744073709551615 share one 64-bit pattern, so comparing them
  // through a cast would wrongly make them equal.
  const std::vector<Case> cases = {
      {1, 1.0, false},
      {nlohmann::json::parse("[1]"), nlohmann::json::parse("[1.0]"), false},
      {nlohmann::json::parse(R"({"a":1})"), nlohmann::json::parse(R"({"a":1.0})"), false},
      {nlohmann::json(1u), nlohmann::json(1), true},
      {nlohmann::json(-1), nlohmann::json(-1LL), true},
      {nlohmann::json(-1), nlohmann::json(18446744073709551615ull), false},
      {1.5, 1.5, true},
      {nlohmann::json::parse(R"({"a":1,"b":[true,"x"]})"), nlohmann::json::parse(R"({"b":[true,"x"],"a":1})"), true},
      {nlohmann::json::parse(R"({"a":1})"), nlohmann::json::parse(R"({"a":1,"b":null})"), false},
      {nlohmann::json::parse("[1,2]"), nlohmann::json::parse("[2,1]"), false},
      {nullptr, false, false},
      {"1", 1, false},
  };
  for (const auto& c : cases) {
    // Both argument orders are tried, since the kinds on the two sides differ in several cases.
    EXPECT_EQ(json_equal_strict(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_equal_strict(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace morvane::json
