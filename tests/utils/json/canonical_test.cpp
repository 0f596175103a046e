#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  auto a = parse_json_text(R"({ "b" : [1, 2], "a" : {"y": null, "x": "é"} })");
  auto b = parse_json_text(R"({"a":{"x":"\u00e9","y":null},"b":[1,2]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(canonical_json(*a), canonical_json(*b));
}

TEST(StrictEquality, IntegersAndFloatsDiffer) {
  struct Case {
    nlohmann::json a;
    nlohmann::json b;
    bool equal;
  };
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
    EXPECT_EQ(json_equal_strict(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_equal_strict(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace morvane::json
