/*
 * Tests that minifying removes blanks outside strings and otherwise keeps the text as written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json/minify.hpp"

namespace morvane::json {
namespace {

TEST(MinifyJsonText, DropsBlanksBetweenTokensOnly) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // Members are not sorted, repeated keys stay, and 1.50e+2 keeps its spelling; a leading byte
  // order mark is dropped.
  const std::vector<Case> cases = {
      {"{\n  \"a b\": [ 1,\t2 ],\r\n  \"a b\" : \"x \\\" y\"\n}\n", R"({"a b":[1,2],"a b":"x \" y"})"},
      // An escaped backslash ends before the closing quote.
      {R"([ "c:\\" , " d " ])", R"(["c:\\"," d "])"},
      {"\xEF\xBB\xBF  {\"k\": 1.50e+2 }", R"({"k":1.50e+2})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(minify_json_text(c.text), c.compact) << c.text;
}

}  // namespace
}  // namespace morvane::json
