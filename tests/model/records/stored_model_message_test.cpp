/*
 * Stored model messages are read back from JSON text or from a parsed value, and written out again
 * as text or as a value. A message with a kind key is taken in its tagged form and must pass
 * identity rules tied to its role or provider. Older records without that key, written as an
 * object or a three-element array, are converted to the same Content variants. Tables of cases
 * drive most of the tests, and refusals are checked by their error text because the wording and
 * position are part of the result.
 */
#include "model/records/stored_model_message.hpp"
#include "utils/json/codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/records/model_turn_request.hpp"

namespace morvane::model {
namespace {

struct IdentityCase {
  std::string text;
  bool accepted;
};

// Text messages may not carry a provider or ToolResult role. Native items must have the shape of
// their provider: an array for OpenAi, an assistant object with a content array for Anthropic, a
// model object with parts for Gemini. Gemini call ids must be non-empty, distinct and as many as
// the functionCall parts, so two calls with "a","a" fail and "a","b" pass. Tool results need a
// callId and a name, but two blanks count as a callId, since emptiness is tested without trimming.
TEST(StoredModelMessage, IdentityRulesOfTaggedMessages) {
  const std::vector<IdentityCase> cases = {
      {R"({"kind":"text","role":"System","content":"a","media":[]})", true},
      {R"({"kind":"text","role":"Anthropic","content":"a","media":[]})", false},
      {R"({"kind":"text","role":"OpenAi","content":"a","media":[]})", false},
      {R"({"kind":"text","role":"Gemini","content":"a","media":[]})", false},
      {R"({"kind":"text","role":"ToolResult","content":"a","media":[]})", false},
      {R"({"kind":"native","provider":"OpenAi","items":{}})", false},
      {R"({"kind":"native","provider":"OpenAi","items":[1,"x",null]})", true},
      {R"({"kind":"native","provider":"Anthropic","items":{"role":"user","content":[]}})", false},
      {R"({"kind":"native","provider":"Anthropic","items":{"role":"assistant","content":"hi"}})", false},
      {R"({"kind":"native","provider":"Anthropic","items":{"role":"assistant","content":[]}})", true},
      {R"({"kind":"native","provider":"Anthropic","items":[]})", false},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[]}})", true},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[]},"call_ids":["a"]})", false},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[{"functionCall":1},{"functionCall":{}}]},"call_ids":["a","a"]})",
       false},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[{"functionCall":1},{"functionCall":{}}]},"call_ids":["a","b"]})",
       true},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[{"text":"x"}]},"call_ids":["a"]})",
       false},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"model","parts":[{"functionCall":{}}]},"call_ids":[""]})",
       false},
      {R"({"kind":"native","provider":"Gemini","items":{"role":"user","parts":[]}})", false},
      {R"({"kind":"native","provider":"User","items":[]})", false},
      {R"({"kind":"tool_result","result":{"callId":"","name":"t","isError":false,"output":1}})", false},
      {R"({"kind":"tool_result","result":{"callId":"c","name":"","isError":false,"output":1}})", false},
      {R"({"kind":"tool_result","result":{"callId":"  ","name":"t","isError":false,"output":1}})", true},
  };
  for (const auto& c : cases) {
    auto got = stored_model_message_from_json(c.text);
    if (c.accepted) {
      // The streamed operands of a GoogleTest macro are evaluated on failure only, so error() is
      // not read from a result that holds a value.
      EXPECT_TRUE(got) << c.text << ": " << got.error();
      if (got) {
        // An accepted message must survive a round trip: written out and read again, it has to
        // compare equal to the first reading.
        auto again = stored_model_message_from_json(content_to_json(*got));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *got) << c.text;
      }
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().starts_with(invalid_message_identity_error)) << c.text << ": " << got.error();
    }
    auto from_value = stored_model_message_from_value(nlohmann::json::parse(c.text));
    EXPECT_EQ(from_value.has_value(), c.accepted) << c.text;
    // Testing from_value as well keeps error() from being called on a value that was wrongly
    // accepted; the expectation above has already reported that case.
    if (!c.accepted && !from_value) {
      EXPECT_EQ(from_value.error(), invalid_message_identity_error);
    }
  }
}

// An empty id list leaves call_ids out entirely, while an empty media list is still written as [].
// Comparing the text pins the key order kind, provider, items; comparing parsed values pins the
// content alone.
TEST(StoredModelMessage, NativeWithoutCallIdsOmitsTheKey) {
  const Content native = NativeContent{ModelMessageRole::OpenAi, nlohmann::json::array(), {}};
  EXPECT_EQ(content_to_json(native), R"({"kind":"native","provider":"OpenAi","items":[]})");
  auto back = stored_model_message_from_json(content_to_json(native));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, native);
  EXPECT_EQ(json::to_json_value(native), nlohmann::json::parse(R"({"kind":"native","provider":"OpenAi","items":[]})"));
  const Content with_ids = NativeContent{ModelMessageRole::OpenAi, nlohmann::json::array(), {"c1"}};
  EXPECT_EQ(json::to_json_value(with_ids),
            nlohmann::json::parse(R"({"kind":"native","provider":"OpenAi","items":[],"call_ids":["c1"]})"));
  const Content text = TextContent{ModelMessageRole::Assistant, "ok", {}};
  EXPECT_EQ(content_to_json(text), R"({"kind":"text","role":"Assistant","content":"ok","media":[]})");
}

struct LegacyCase {
  std::string text;
  Content want;
};

// The role of an older record decides its new kind. System-like roles keep content as text
// together with the media, whereas a provider or ToolResult role has its content parsed as JSON
// and its media dropped. A tool result may itself be a plain array: ["c","t",false,"done"] fills
// callId, name, isError and output in that order. Key order is free and the unknown key x is
// ignored.
TEST(StoredModelMessage, OlderFormsBecomeTaggedMessages) {
  const std::vector<LegacyCase> cases = {
      {R"({"role":"User","content":"hi","media":[]})", TextContent{ModelMessageRole::User, "hi", {}}},
      {R"(["User","hi",[]])", TextContent{ModelMessageRole::User, "hi", {}}},
      {R"({"media":[{"data_url":"data:image/png;base64,AA"}],"content":"look","role":"Assistant","x":1})",
       TextContent{ModelMessageRole::Assistant, "look", {ModelInputMedia{"data:image/png;base64,AA"}}}},
      {R"({"role":"Anthropic","content":"{\"role\":\"assistant\",\"content\":[]}","media":[{"data_url":"d"}]})",
       NativeContent{ModelMessageRole::Anthropic, {{"role", "assistant"}, {"content", nlohmann::json::array()}}, {}}},
      {R"({"role":"OpenAi","content":" [1] ","media":[]})",
       NativeContent{ModelMessageRole::OpenAi, nlohmann::json::array({1}), {}}},
      {R"({"role":"ToolResult","content":"[\"c\",\"t\",false,\"done\"]","media":[{"data_url":"d"}]})",
       ToolResultContent{ModelToolResult{"c", "t", false, "done", {}}}},
  };
  for (const auto& c : cases) {
    auto got = stored_model_message_from_json(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Columns start at 1 and mark where reading stopped: ["User","hi"] fails at its closing bracket,
// the 13th character. Identity is judged once the whole record is read, so OpenAi content of {} is
// reported at the last brace, column 43. A kind key selects the tagged form even when its value is
// null, which is why that case does not fall back to the older form.
TEST(StoredModelMessage, OlderFormRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["User","hi"])", "invalid length 2, expected struct Legacy with 3 elements at line 1 column 13"},
      {R"(["User","hi",[],1])", "trailing characters at line 1 column 17"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Legacy at line 1 column 7"},
      {"7", "invalid type: integer `7`, expected struct Legacy at line 1 column 1"},
      {R"({"role":"User","content":"hi"})", "missing field `media` at line 1 column 30"},
      {R"({"role":"OpenAI","content":"[]","media":[]})",
       "unknown variant `OpenAI`, expected one of `System`, `User`, `Assistant`, `OpenAi`, `Anthropic`, `Gemini`, "
       "`ToolResult` at line 1 column 16"},
      {R"({"role":"OpenAi","content":"{}","media":[]})",
       "Invalid stored message kind or protocol identity at line 1 column 43"},
      {R"({"kind":null,"role":"User","content":"hi","media":[]})",
       "invalid type: null, expected variant identifier at line 1 column 12"},
  };
  for (const auto& [text, want] : cases) {
    auto got = stored_model_message_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }

  // The content text of a provider or tool result record is read as a whole
  // JSON text; the failure is placed inside that text.
  const std::vector<std::pair<std::string, std::string>> inner = {
      {R"({"role":"OpenAi","content":"not json","media":[]})", "invalid literal at line 1 column 2"},
      {R"({"role":"ToolResult","content":"","media":[]})", "unexpected end of input at line 1 column 1"},
      {R"({"role":"OpenAi","content":"[] x","media":[]})", "trailing characters at line 1 column 4"},
      {R"({"role":"ToolResult","content":"{\"callId\":\"c\"}","media":[]})",
       "missing field `name` at line 1 column 14"},
  };
  // Columns count characters of the decoded content, not of the surrounding record. In "[] x" the
  // x is the fourth character, and {"callId":"c"} ends at column 14 with its escaping backslashes
  // left out.
  for (const auto& [text, want] : inner) {
    auto got = stored_model_message_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

// A part counts as a call when the functionCall key is present, even with a null value, so
// two_calls needs two ids although it has three parts. Too few ids and ids without calls are both
// refused.
TEST(StoredModelMessage, GeminiCallIdCheck) {
  const auto two_calls = nlohmann::json::parse(R"([{"functionCall":{}},{"text":"x"},{"functionCall":null}])");
  const std::vector<std::string> none;
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> a = {"a"};
  EXPECT_TRUE(check_gemini_call_ids(none, nlohmann::json::array()));
  EXPECT_TRUE(check_gemini_call_ids(ab, two_calls));
  EXPECT_FALSE(check_gemini_call_ids(a, two_calls));
  EXPECT_FALSE(check_gemini_call_ids(a, nlohmann::json::array()));
}

}  // namespace
}  // namespace morvane::model
