/*
 * Tests adding a member to compact object text without parsing it into a tree, using
 * write_json_compact as the reference, and the scan that finds where top-level members begin and
 * end.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "utils/json/compact_members.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::json {
namespace {

// Adding the member to the text must give what the writer gives for the
// object with the member.
TEST(CompactObjectWithMember, PlacesTheMemberAsTheWriterDoes) {
  // The new key has to land first, in the middle or last: "stream" sorts after "str" but before
  // "streams" and "stretch". A nested "stream" must not be mistaken for a top-level one.
  const char* objects[] = {
      R"({})",
      R"({"a":1})",
      R"({"z":[1,{"stream":2}]})",
      R"({"input":[{"content":"a,b}]\"x","role":"user"}],"model":"m","tools":[],"truncation":"disabled"})",
      R"({"max_tokens":8,"messages":[],"stretch":null,"system":[{"text":"s","type":"text"}]})",
      R"({"s":"","str":true,"streams":1.5,"t":{}})",
      R"({"stream0":1,"é":"ü"})",
  };
  for (const char* text : objects) {
    nlohmann::json value = nlohmann::json::parse(text);
    // The input must itself be in the writer's form, or the comparison below would prove nothing.
    ASSERT_EQ(write_json_compact(value), text);
    value["stream"] = true;
    EXPECT_EQ(compact_object_with_member(text, "stream", "true"), write_json_compact(value)) << text;
  }
}

TEST(CompactObjectWithMember, DeclinesWhatItCannotPlaceExactly) {
  const char* texts[] = {
      R"({"stream":false})", R"({"a\"b":1})", R"([1])", R"({"a":1)", R"({"a":1}x)", R"({"a"})", R"({"a":})", "",
  };
  for (const char* text : texts) EXPECT_FALSE(compact_object_with_member(text, "stream", "true")) << text;
}

TEST(CompactObjectMembers, FindsTopLevelMembersOnly) {
  const std::string text = R"({"a":{"b":[1,2]},"c":"}","d":null})";
  const auto members = compact_object_members(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "a");
  // A member's range runs from its key's opening quote to just past its value.
  EXPECT_EQ(text.substr((*members)[1].begin, (*members)[1].end - (*members)[1].begin), R"("c":"}")");
  EXPECT_EQ((*members)[2].end, text.size() - 1);
}

}  // namespace
}  // namespace morvane::json
