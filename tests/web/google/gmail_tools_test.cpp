#include <gtest/gtest.h>

#include <string>

#include "google_api_fixture.hpp"
#include "utils/base64.hpp"
#include "utils/json/codec.hpp"
#include "web/google/gmail_tools.hpp"

namespace morvane::web::testing::gmail_tools_test {
namespace {

using nlohmann::json;

std::string b64url(std::string_view text) { return base64url_encode_unpadded(text); }

json part(const std::string& mime, const std::string& text, json parts = json::array()) {
  json node = {{"mimeType", mime}, {"parts", std::move(parts)}};
  if (!text.empty()) node["body"] = {{"data", b64url(text)}, {"size", text.size()}};
  return node;
}

std::string message_text(const std::string& id, json payload) {
  return json({{"id", id}, {"threadId", "t1"}, {"labelIds", {"INBOX"}}, {"snippet", "s"}, {"sizeEstimate", 120},
               {"internalDate", "1700000000000"}, {"historyId", "99"}, {"payload", std::move(payload)}})
      .dump();
}

json summary(const std::string& payload_json) {
  auto message = morvane::json::from_json_text<GmailMessageMetadata>(
      fmt::format(R"({{"id":"m","payload":{}}})", payload_json));
  EXPECT_TRUE(message.has_value()) << message.error();
  return message ? gmail_message_summary(std::move(*message)) : json();
}

TEST(GmailSummaryTest, ThePlainTextPartIsPreferredWhereverItStands) {
  struct Case {
    json payload;
    json body;  // null: no body
  };
  const json html_first = part("multipart/alternative", "",
                               json::array({part("text/html", "<p>Hi <b>there</b></p>"), part("text/plain", "Hi  there\n")}));
  const json nested = part("multipart/mixed", "",
                           json::array({part("text/html", "<i>early</i>"),
                                        part("multipart/alternative", "", json::array({part("text/plain", "late")}))}));
  json unpadded = part("text/plain", "");
  unpadded["body"] = {{"data", "aGk_Pz8-aGk"}};  // "hi???>hi" in base64url without padding
  json not_utf8 = part("multipart/alternative", "",
                       json::array({part("text/plain", ""), part("Text/HTML", "a<b>b</b>c &amp; d > e")}));
  not_utf8["parts"][0]["body"] = {{"data", b64url("\xff\xfe")}};
  const Case cases[] = {
      {html_first, {{"mimeType", "text/plain"}, {"returnedChars", 8}, {"text", "Hi there"}, {"truncated", false}}},
      {nested, {{"mimeType", "text/plain"}, {"returnedChars", 4}, {"text", "late"}, {"truncated", false}}},
      {unpadded, {{"mimeType", "text/plain"}, {"returnedChars", 8}, {"text", "hi???>hi"}, {"truncated", false}}},
      {not_utf8, {{"mimeType", "Text/HTML"}, {"returnedChars", 15}, {"text", "a b c &amp; d e"}, {"truncated", false}}},
      {part("text/plain; charset=utf-8", "no"), nullptr},
      {part("text/plain", ""), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.payload.dump())["body"], c.body) << c.payload;
}

TEST(GmailSummaryTest, BodiesAreBoundedInCharactersAndHeadersFoundByWholeName) {
  const std::string exact(4000, 'a');
  std::string over;
  for (int i = 0; i < 4001; ++i) over += "\U0001F600";
  const json bounded = summary(part("text/plain", over).dump())["body"];
  EXPECT_EQ(bounded["returnedChars"], 4000);
  EXPECT_EQ(bounded["truncated"], true);
  EXPECT_EQ(bounded["text"].get<std::string>().size(), 4000u * 4);
  EXPECT_EQ(summary(part("text/plain", exact).dump())["body"]["truncated"], false);

  json payload = part("text/plain", "x");
  payload["headers"] = json::array({{{"name", "Fromage"}, {"value", "cheese"}},
                                    {{"name", "FROM"}, {"value", "ada@example.test"}},
                                    {{"name", "From"}, {"value", "second"}},
                                    {{"name", "List-Id"}, {"value", "<l.example>"}}});
  const json s = summary(payload.dump());
  EXPECT_EQ(s["from"], "ada@example.test");
  EXPECT_EQ(s["headers"]["listId"], "<l.example>");
  EXPECT_TRUE(s["headers"]["messageId"].is_null());
  EXPECT_TRUE(s["to"].is_null());

  auto bare = morvane::json::from_json_text<GmailMessageMetadata>(R"({"id":"m"})");
  ASSERT_TRUE(bare.has_value());
  const json empty = gmail_message_summary(std::move(*bare));
  EXPECT_TRUE(empty["body"].is_null());
  EXPECT_TRUE(empty["from"].is_null());
  EXPECT_EQ(empty["labelIds"], json::array());
  EXPECT_TRUE(empty["sizeEstimate"].is_null());
}

TEST(GmailRecordsTest, RepliesThatDoNotFitTheirRecordFail) {
  struct Case {
    std::string text;
    std::string starts;  // empty: parses
  };
  const Case cases[] = {
      {R"({"id":"m","payload":{"headers":[{"name":"From"}]}})", "missing field `value`"},
      {R"({"id":"m","payload":{"headers":[{"name":"From","value":null}]}})", "invalid type"},
      {R"({"id":"m","sizeEstimate":12.5})", "invalid type"},
      {R"({"id":"m","sizeEstimate":-1})", "invalid"},
      {R"({"id":"m","sizeEstimate":null,"raw":{"a":[1,{"b":null}]}})", ""},
      {R"({"id":"m","payload":{"parts":null}})", "invalid type"},
      {R"({"id":"m","id":"n"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    const auto parsed = morvane::json::from_json_text<GmailMessageMetadata>(c.text);
    if (c.starts.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_TRUE(parsed.error().starts_with(c.starts)) << c.text << ": " << parsed.error();
    }
  }
  const auto list = morvane::json::from_json_text<GmailMessageListResponse>(R"({"resultSizeEstimate":0})");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->messages.empty());
  EXPECT_EQ(list->result_size_estimate, 0u);
}

class GmailToolsTest : public GoogleApiTest {};

TEST_F(GmailToolsTest, LatestMessagesListsThenFetchesMetadataAndStopsAtTheFirstFailure) {
  json refs = json::array();
  for (int i = 0; i < 20; ++i) refs.push_back({{"id", fmt::format("m{}", i)}, {"threadId", "t"}});
  api_.reply("GET", "/gmail/v1/users/me/messages", 200, json({{"messages", refs}, {"resultSizeEstimate", 31}}).dump());
  for (int i = 0; i < 20; ++i) {
    json payload = {{"headers", json::array({{{"name", "Subject"}, {"value", fmt::format("S{}", i)}},
                                             {{"name", "From"}, {"value", "a@x"}}})}};
    api_.message(fmt::format("m{}", i), message_text(fmt::format("m{}", i), payload));
  }
  const auto all = gmail_latest_messages(kApiToken);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ((*all)["count"], 20);
  EXPECT_EQ((*all)["resultSizeEstimate"], 31);
  EXPECT_TRUE((*all)["nextPageToken"].is_null());
  EXPECT_EQ((*all)["messages"][3], json({{"date", nullptr}, {"from", "a@x"}, {"id", "m3"},
                                         {"internalDate", "1700000000000"}, {"labelIds", {"INBOX"}},
                                         {"snippet", "s"}, {"subject", "S3"}, {"threadId", "t1"}}));
  const auto requests = api_.requests();
  EXPECT_EQ(requests[0].target, "/gmail/v1/users/me/messages?maxResults=20&includeSpamTrash=false");
  EXPECT_EQ(requests[1].target,
            "/gmail/v1/users/me/messages/m0?format=metadata&metadataHeaders=From&metadataHeaders=Subject&"
            "metadataHeaders=Date");

  api_.reply("GET", "/gmail/v1/users/me/messages/m3", 404, "gone");
  const std::size_t before = api_.request_count();
  EXPECT_EQ(gmail_latest_messages(kApiToken).error(), "HTTP 404: gone");
  EXPECT_EQ(api_.request_count() - before, 5u);

  api_.reply("GET", "/gmail/v1/users/me/messages", 200, R"({"resultSizeEstimate":0})");
  EXPECT_EQ(gmail_latest_messages(kApiToken),
            json({{"count", 0}, {"messages", json::array()}, {"nextPageToken", nullptr}, {"resultSizeEstimate", 0}}));
}

TEST_F(GmailToolsTest, MessagesAndThreadsAreSummarised) {
  api_.message("a%2Fb%3F", message_text("a/b?", part("text/plain", "Hello")));
  const auto message = gmail_get_message(kApiToken, "a/b?");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(last().target, "/gmail/v1/users/me/messages/a%2Fb%3F?format=full");
  EXPECT_EQ((*message)["body"]["text"], "Hello");
  EXPECT_EQ((*message)["sizeEstimate"], 120);
  EXPECT_EQ((*message)["id"], "a/b?");

  json messages = json::array();
  for (int i = 0; i < 3; ++i)
    messages.push_back(json::parse(message_text(fmt::format("m{}", i), part("text/plain", fmt::format("n{}", i)))));
  api_.reply("GET", "/gmail/v1/users/me/threads/t1", 200, json({{"id", "t1"}, {"messages", messages}}).dump());
  const auto thread = gmail_get_thread(kApiToken, "t1");
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ(last().target, "/gmail/v1/users/me/threads/t1?format=full");
  EXPECT_EQ((*thread)["messageCount"], 3);
  EXPECT_EQ((*thread)["messages"][2]["body"]["text"], "n2");
  EXPECT_EQ((*thread)["note"],
            "Payload is compacted: transport/authentication headers, raw MIME parts, and base64 bodies are omitted.");
  EXPECT_TRUE((*thread)["historyId"].is_null());

  api_.message("h", R"({"id":"h","payload":{"headers":[{"name":"From"}]}})");
  const auto broken = gmail_get_message(kApiToken, "h");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("missing field `value`")) << broken.error();
}

}  // namespace
}  // namespace morvane::web::testing::gmail_tools_test
