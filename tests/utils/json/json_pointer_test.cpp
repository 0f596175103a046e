/*
 * Tests looking up a value in a parsed document by JSON Pointer, where a pointer that is malformed
 * or leads nowhere gives a null result instead of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/json_pointer.hpp"

namespace morvane::json {
namespace {

TEST(JsonPointerTest, SelectsAsTheStandardSaysAndNothingOtherwise) {
  const nlohmann::json doc = nlohmann::json::parse(R"({"a":{"b":[10,{"c":true}]},"x/y":1,"m~n":2,"":3,"01":4})");
  struct Case {
    std::string pointer;
    std::optional<nlohmann::json> selected;
  };
  // An empty pointer selects the whole document, while "/" selects the member with the empty key.
  // "01" works as an object key but not as an array index, because of its leading zero.
  const std::vector<Case> cases = {
      {"", doc},
      {"/a/b/0", 10},
      {"/a/b/1/c", true},
      {"/x~1y", 1},
      {"/m~0n", 2},
      {"/", 3},
      {"/01", 4},
      {"a", std::nullopt},
      {"/missing", std::nullopt},
      {"/a/b/2", std::nullopt},
      {"/a/b/-", std::nullopt},
      {"/a/b/01", std::nullopt},
      {"/a/b/x", std::nullopt},
      {"/a/b/0/deeper", std::nullopt},
      {"/m~2n", std::nullopt},
      {"/m~", std::nullopt},
      {"/a/b/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const nlohmann::json* found = select_json_pointer(doc, c.pointer);
    // A mismatch stops the test here, before either side is dereferenced.
    ASSERT_EQ(found != nullptr, c.selected.has_value()) << c.pointer;
    if (found) EXPECT_EQ(*found, *c.selected) << c.pointer;
  }
}

}  // namespace
}  // namespace morvane::json
