/*
 * Covers a variant whose alternative is chosen by a tag inside the JSON. EditCommand is read from
 * text and from parsed values, and written alone in neither case but as part of an EditBatch. The
 * tag names, strict variants and field orders come from test_records.hpp, and the expected
 * messages repeat them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_records.hpp"
#include "utils/json/codec.hpp"

namespace morvane::json {
namespace {

using namespace test_records;

TEST(TaggedEnum, TagAnywhereSelectsTheVariant) {
  // The tag may come after the members it governs, so these cannot be assigned until it is found.
  // In positional form it must be the first element, followed by the variant's fields in order.
  for (const std::string input : {R"({"kind":"moveNode","nodeId":"n","x":1,"y":2.5})",
                                  R"({"nodeId":"n","x":1,"y":2.5,"kind":"moveNode"})",
                                  R"(["moveNode","n",1,2.5])"}) {
    auto from_text = from_json_text<EditCommand>(input);
    ASSERT_TRUE(from_text) << input << ": " << from_text.error();
    ASSERT_EQ(from_text->index(), 0u);
    EXPECT_EQ(std::get<MoveNode>(*from_text).y, 2.5);
    auto from_value = from_json_value<EditCommand>(nlohmann::json::parse(input));
    ASSERT_TRUE(from_value) << input << ": " << from_value.error();
    EXPECT_EQ(std::get<MoveNode>(*from_value).node_id, "n");
  }
}

TEST(TaggedEnum, Failures) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The tag is not counted among the variant's own fields: ["moveNode","n",1] has length 2 of 3,
  // and the hint for an unknown field lists only nodeId. Tag names are matched exactly, so
  // MoveNode is unknown.
  const std::vector<Case> from_value = {
      {R"({"nodeId":"n"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"MoveNode"})", "unknown variant `MoveNode`, expected one of `moveNode`, `removeNode`, `setTitle`"},
      {R"({"kind":"removeNode","nodeId":"n","extra":1})", "unknown field `extra`, expected `nodeId`"},
      {R"({"kind":"moveNode","nodeId":"n","x":1})", "missing field `y`"},
      {R"(["moveNode","n",1])", "invalid length 2, expected struct variant EditCommand::MoveNode with 3 elements"},
      {R"("moveNode")", "invalid type: string \"moveNode\", expected internally tagged enum EditCommand"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
  };
  for (const auto& c : from_value) {
    auto r = from_json_value<EditCommand>(nlohmann::json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // Only text can show this failure, since parsing to a value first would merge the two equal
  // keys.
  auto twice = from_json_text<EditCommand>(R"({"kind":"setTitle","kind":"setTitle","title":"t"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `kind` at line 1 column 25");
}

TEST(TaggedEnum, WrittenTagFirst) {
  EditBatch batch{{MoveNode{"n", 1, 2.5}, SetTitle{"T"}, RemoveNode{"r"}}};
  const std::string text = to_json_text(batch);
  EXPECT_EQ(text,
            R"({"commands":[{"kind":"moveNode","nodeId":"n","x":1.0,"y":2.5},{"kind":"setTitle","title":"T"},)"
            R"({"kind":"removeNode","nodeId":"r"}]})");
  // nlohmann sorts object keys, and the dump equals the written text only because kind, nodeId,
  // title, x and y are already in that order. A variant field sorting before kind would make the
  // two differ.
  EXPECT_EQ(to_json_value(batch).dump(),
            R"({"commands":[{"kind":"moveNode","nodeId":"n","x":1.0,"y":2.5},{"kind":"setTitle","title":"T"},)"
            R"({"kind":"removeNode","nodeId":"r"}]})");
  // Reading back checks that order and alternatives survive the round trip.
  auto back = from_json_text<EditBatch>(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->commands.size(), 3u);
  EXPECT_EQ(std::get<RemoveNode>(back->commands[2]).node_id, "r");
}

}  // namespace
}  // namespace morvane::json
