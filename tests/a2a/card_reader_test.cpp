#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a.hpp"
#include "support/bent_text.hpp"
#include "utils/json/codec.hpp"

namespace morvane::a2a::card_reader_test {
namespace {

using nlohmann::json;

// What a start makes of a card: the security check's and the validation's
// error, else the summary as the front end receives it (its time aside).
std::string judged(const AgentCard& card) {
  if (auto secure = check_security_schemes(card, {{"X-Key", "k"}}); !secure) return secure.error();
  auto summary = validate_agent_card("a2a-1", "peer", card);
  if (!summary) return summary.error();
  summary->updated_at.clear();
  return morvane::json::to_json_text(*summary);
}

// The reader takes only the members the checks read, straight from the
// text: every card must be judged as the whole parsed card is, repeated
// keys, nesting, escapes and all.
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
      // Escaped texts and keys, as some writers send them; \u escapes take nlohmann's reader.
      R"({"name":"Pe\"er\/","supportedInterfaces":[{"protocol\u0042inding":"JSONRPC"},{"protocolBinding":"JSON\u0052PC","protocolVersion":"1.0","url":"http:\/\/127.0.0.1:9\/rpc"}],
          "capabilities":{"str\u0065aming":true,"b\/":[],"b\/":false,"x":{}},"skills":["\u0061",{"name":"b\n"},{"id":"c\\"}],"description":"\t"})",
      R"({"name":"Pe\"er","supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1\u002e0","url":"http://127.0.0.1:9/x"},
          {"protocolBinding":"jsonrpc","protocolVersion":"1.0","url":"http:\/\/127.0.0.1:9\/y"}],"skills":[{"name":"\"n\"","id":"i"},"\\s"]})",
      // Members kept as JSON, nested, repeated and with numbers of every kind.
      R"({"securitySchemes":{"b":{"type":"http","scheme":"basic","x":[1,-2,3.5e1,18446744073709551615,{"y":null}]}},"securitySchemes":{"k":{"type":"apiKey","name":"X-Other"}},
          "security":[{"k":[]}],"security":[{"k":["s"],"u":[]}],"supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:9/r"}]})",
      R"({"securitySchemes":"none","security":7,"supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:9/r"}]})",
      R"({"security":[{"k":[]}],"securitySchemes":{"k":{"type":"oauth2"}},"supportedInterfaces":[]})",
  };
  for (const auto& text : cards) {
    auto read = read_agent_card(text);
    ASSERT_TRUE(read) << text;
    const json parsed = json::parse(text);
    EXPECT_EQ(judged(*read), judged(agent_card_of(parsed))) << text;
  }
  const auto kept = read_agent_card(cards[0]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->skills, (std::vector<std::string_view>{"b", "a", "c", "a"}));
}

// Cards bent at random: the reader refuses exactly what nlohmann refuses,
// and judges the rest as the parsed card is judged.
TEST(A2aCardReader, JudgesBentCardsAsTheParsedCard) {
  const std::vector<std::string> seeds = {
      R"({"name":"Peer","description":"d","supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:9/rpc"}],)"
      R"("capabilities":{"streaming":true,"b":[1]},"skills":[{"id":"s-1","name":"One","tags":["a"],"n":[0,-1,2.5e-3]},"two",{"id":"x\/y"}],"provider":{"name":"p"}})",
      R"({"securitySchemes":{"k":{"type":"apiKey","name":"X-Key"},"b":{"type":"http","scheme":"bearer"}},"security":[{"k":[]},{"b":["s"]}],"name":"N",)"
      R"("supportedInterfaces":[{"protocolBinding":"jsonrpc","protocolVersion":"1.0","url":"http://127.0.0.1:9/a"}]})",
  };
  const std::string alphabet = "\"\\{}[],:0-+.eE u1 \t\n\xC3\xA9\x80tfn/";
  std::mt19937 random(11);
  std::size_t read_count = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = morvane::testing::bent_text(seeds[round % seeds.size()], alphabet, random);
    const json parsed = json::parse(text, nullptr, false);
    const auto read = read_agent_card(text);
    ASSERT_EQ(read.has_value(), !parsed.is_discarded()) << text;
    if (!read) continue;
    ++read_count;
    ASSERT_EQ(judged(*read), judged(agent_card_of(parsed))) << text;
  }
  EXPECT_GT(read_count, 1000u);
}

// A card points into its text, and holds the texts whose escapes it undid:
// it stays whole however it is moved, as long as the text stays.
TEST(A2aCardReader, ACardMovedAboutStillReadsItsTexts) {
  const auto text = std::make_shared<const std::string>(
      R"({"name":"P\/1","description":"plain","supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http:\/\/127.0.0.1:9\/rpc"}],)"
      R"("capabilities":{"s\/1":true,"plain":{}},"skills":["\"a","b\/","c",{"name":"d\/"},{"id":"e"},"f\/","g\/","h\/","i\/","j\/","k\/","l\/","m\/","n\/","o\/","p\/","q\/"]})");
  const std::string expected = judged(agent_card_of(json::parse(*text)));
  std::vector<AgentCard> cards;
  for (int i = 0; i < 20; ++i) {
    auto read = read_agent_card(*text);
    ASSERT_TRUE(read);
    cards.push_back(std::move(*read));  // the vector moves its cards as it grows
  }
  for (const auto& card : cards) EXPECT_EQ(judged(card), expected);
  AgentCard last = std::move(cards.back());
  cards.clear();
  EXPECT_EQ(judged(last), expected);
  EXPECT_EQ(last.name, "P/1");
  EXPECT_EQ(last.description, "plain");
  EXPECT_EQ(last.jsonrpc_url, "http://127.0.0.1:9/rpc");
  EXPECT_EQ(last.capabilities, (std::vector<std::string_view>{"plain", "s/1"}));
  // Only what had escapes is held; the rest is read in place.
  EXPECT_GE(last.description->data(), text->data());
  EXPECT_LT(last.description->data(), text->data() + text->size());
}

TEST(A2aCardReader, RefusesWhatIsNotJson) {
  for (const std::string text : {"", "{", R"({"skills":[{"name":"a",}]})", R"({"provider":{"x":tru}})", R"({"a":"\ud800"})",
                                 "{} {}", "{\"a\":\"\x80\"}"}) {
    EXPECT_FALSE(json::accept(text)) << text;
    EXPECT_FALSE(read_agent_card(text)) << text;
  }
}

}  // namespace
}  // namespace morvane::a2a::card_reader_test
