#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "utils/json/codec.hpp"

namespace morvane::a2a {
namespace {

using nlohmann::json;

// What a start makes of a card: the security check's and the validation's
// error, else the summary as the front end receives it (its time aside).
std::string judged(const json& card) {
  if (auto secure = check_security_schemes(card, {{"X-Key", "k"}}); !secure) return secure.error();
  auto summary = validate_agent_card("a2a-1", "peer", card);
  if (!summary) return summary.error();
  summary->updated_at.clear();
  return morvane::json::to_json_text(*summary);
}

// The reader leaves out members no check reads: every card must be judged as
// the whole parsed card is, repeated keys, nesting and all.
TEST(A2aCardReader, JudgesEveryCardAsTheWholeParsedCard) {
  const std::vector<std::string> cards = {
      R"({"name":"Peer","supportedInterfaces":[{"protocolBinding":"jsonrpc","protocolVersion":"1.0","url":"http://127.0.0.1:9/rpc","extra":{"skills":[1]}}],
          "capabilities":{"streaming":true,"pushNotifications":false,"extensions":[{"uri":"x","params":{"a":[1,2]}}]},
          "skills":["b",{"name":"a","description":"d","tags":["t"],"examples":[{"name":"no"}]},{"id":"c"},{"name":"a"},{"tags":[]},7,[{"name":"z"}],null],
          "provider":{"name":"Ignored","skills":["no"],"security":[{"x":[]}]},"description":"A peer"})",
      // Repeated keys keep their last value, at the top and within a skill.
      R"({"name":"First","skills":["gone"],"name":"  Last ","skills":[{"name":"n","name":7,"id":"i"},{"id":1,"id":"j"}],
          "supportedInterfaces":[],"supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:9/a"}],
          "capabilities":{"streaming":true,"streaming":false,"b":{},"b":0},"description":1,"description":"kept"})",
      // Schemes: a requirement the headers meet, one they do not, the table from `security` alone.
      R"({"securitySchemes":{"k":{"type":"apiKey","name":"X-Key","in":"header","description":"d"}},"security":[{"k":[]}],
          "supportedInterfaces":[{"protocolBinding":"jsonrpc","protocolVersion":"1.0","url":"http://127.0.0.1:9/rpc"}]})",
      R"({"securitySchemes":{"b":{"type":"http","scheme":"Bearer"}},"security":[{"b":[]}],"supportedInterfaces":[]})",
      R"({"security":[{"u":[]}],"supportedInterfaces":[{"protocolBinding":"jsonrpc","protocolVersion":"1.0","url":"http://127.0.0.1:9/r"}]})",
      R"({"skills":[],"supportedInterfaces":{"protocolBinding":"jsonrpc"}})",
      // Names and ids that are not texts, nested or repeated, among texts that are.
      R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:9/a"}],
          "skills":[{"name":{"name":"no"},"id":"i1"},{"id":"i2","name":["n"]},{"name":"n3","id":{"id":"x"}},{"name":null},
                    {"id":"i5","name":"n5","name":false},{"name":"n6","id":7,"name":"n7"},{},{"tags":[{"name":"t"}]},"s"]})",
      R"({"name":"x"})",
      R"([{"supportedInterfaces":[]}])",
      R"("card")",
      "\xEF\xBB\xBF {\"supportedInterfaces\" : [ {\"protocolBinding\":\"jsonrpc\",\"protocolVersion\":\"1.0\",\"url\":\"http://127.0.0.1:9/r\"} ] }\n",
  };
  for (const auto& text : cards) {
    auto read = read_agent_card(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(judged(*read), judged(json::parse(text))) << text;
  }
  const auto kept = read_agent_card(cards[0]);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->contains("provider"));
  EXPECT_EQ((*kept)["skills"], json::parse(R"(["b","a","c","a",7,[{"name":"z"}],null])"));
}

TEST(A2aCardReader, RefusesWhatIsNotJson) {
  for (const std::string text : {"", "{", R"({"skills":[{"name":"a",}]})", R"({"provider":{"x":tru}})", R"({"a":"\ud800"})",
                                 "{} {}", "{\"a\":\"\x80\"}"}) {
    EXPECT_FALSE(json::accept(text)) << text;
    EXPECT_FALSE(read_agent_card(text)) << text;
  }
}

}  // namespace
}  // namespace morvane::a2a
