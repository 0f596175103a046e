/*
 * Exercises the Anthropic Messages codec in both directions: a ModelTurnRequest and a
 * ProviderEndpoint go in and a JSON body or an error text comes out, and a JSON reply is decoded
 * into text, reasoning, tool calls, usage and a native message. Small builders supply a valid
 * endpoint and request, so each test changes just the part it is about. The replay test joins both
 * directions by feeding a decoded message back into the encoder. Some tests read recorded replies
 * from the recordings folder, and the last one checks the size counters computed over a finished
 * body. The tests share no state and can run in any order.
 */
#include "model/codecs/anthropic_codec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/detail/codecs/tool_search_match.hpp"

namespace morvane::model::anthropic_codec_test {
namespace {

using nlohmann::json;

// The defaults form an endpoint that the encoder accepts. The default model belongs to a family
// that refuses adaptive thinking, so a test that needs thinking.type 'adaptive' has to pass
// another model id.
ProviderEndpoint anthropic_endpoint(std::string model = "claude-sonnet-4-5", json config = json::object()) {
  ProviderEndpoint endpoint;
  endpoint.base_url = "https://api.example.test";
  endpoint.model = std::move(model);
  endpoint.api_key = "key";
  endpoint.api_version = "2023-06-01";
  endpoint.config = std::move(config);
  endpoint.protocol = EndpointProtocol::AnthropicMessages;
  endpoint.provider = EndpointProvider::Anthropic;
  return endpoint;
}

// Used where encoding should succeed. The check is non-fatal because GoogleTest's ASSERT macros
// need a function returning void; on failure the error text is reported and a null JSON value is
// returned. The streamed error() is evaluated just when the check fails, which is when an error
// exists.
json encode(const ModelTurnRequest& request, const ProviderEndpoint& endpoint = anthropic_endpoint()) {
  auto body = anthropic_codec(endpoint, request);
  EXPECT_TRUE(body.has_value()) << body.error();
  return body.value_or(json());
}

// Counterpart of encode for requests that must be refused. If the encoder unexpectedly accepts,
// the body is printed and an empty string is returned, which cannot equal the non-empty texts the
// callers expect.
std::string encode_error(const ModelTurnRequest& request, const ProviderEndpoint& endpoint = anthropic_endpoint()) {
  auto body = anthropic_codec(endpoint, request);
  EXPECT_FALSE(body.has_value()) << body->dump();
  return body.has_value() ? std::string() : body.error();
}

ModelTurnRequest one_user_message(std::string text = "hi") {
  ModelTurnRequest request;
  request.messages = {TextContent{ModelMessageRole::User, std::move(text), {}}};
  return request;
}

// The description is derived from the name, so tool("read") is expected later as "read tool" in
// the encoded list. The name is copied rather than moved, because it is needed for both members.
ModelToolDefinition tool(std::string name) {
  return ModelToolDefinition{name, name + " tool", json{{"type", "object"}}, true};
}

json text_block(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Text block content that replaces an attachment whose MIME type the codec does not send as an
// image. The MIME type appears as it was given, with its letter case kept, and the wording must
// match the codec's character for character.
std::string media_notice(std::string mime) {
  return "Media evidence (" + mime +
         ") was retained, but this Anthropic adapter does not project its MIME type. Do not claim to have inspected "
         "it.";
}

// A missing file first records a failure naming the path; parsing the empty text then throws,
// which ends the calling test instead of letting it go on with a null reply.
json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(AnthropicCodec, MinimalRequestCarriesOnlyTheFixedMembers) {
  const auto body = encode(one_user_message());
  // Comparing the dumped text also proves that nothing extra is sent, such as an empty system or
  // tools member. The string is stable because nlohmann::json keeps object keys sorted. With no
  // max_tokens in the config, 4096 is used.
  EXPECT_EQ(body.dump(),
            R"({"cache_control":{"type":"ephemeral"},"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5"})");
}

TEST(AnthropicCodec, CopiesOnlyTheProviderConfigMembers) {
  // Mixes members that are passed through with ones that must not reach the provider. service_tier
  // is null on purpose: a null value is copied like any other, not treated as absent.
  const auto config = json::parse(R"({
    "max_tokens": 2048, "thinking": {"type": "enabled", "budget_tokens": 1024}, "service_tier": null,
    "stop_sequences": ["x"], "metadata": {"user_id": "u"}, "temperature": 0.5, "top_k": 3, "top_p": 0.9,
    "container": "c", "inference_geo": "eu", "output_config": {},
    "contextBudget": {"contextTokens": 5}, "countInputTokens": true, "nativeToolSearch": false,
    "maxMediaItems": 3, "stream": true, "model": "other", "tools": []})");
  const auto body = encode(one_user_message(), anthropic_endpoint("claude-sonnet-4-5", config));
  auto expected = config;
  // These keys are either settings for the adapter itself or members the config may not set. tools
  // is dropped because the request carries no tools, so the config's empty array must not appear
  // in its place.
  for (const auto* dropped :
       {"contextBudget", "countInputTokens", "nativeToolSearch", "maxMediaItems", "stream", "tools"}) {
    expected.erase(dropped);
  }
  // The endpoint's model wins over the "other" given in the config. The messages are then taken
  // from the result itself, so the comparison covers the remaining members; message encoding has
  // its own tests.
  expected["model"] = "claude-sonnet-4-5";
  expected["cache_control"] = {{"type", "ephemeral"}};
  expected["messages"] = body["messages"];
  EXPECT_EQ(body, expected);
}

TEST(AnthropicCodec, MaxTokensFallsBackForAnythingButANonNegativeInteger) {
  // A negative number, a fraction and a numeric string each give 4096 without an error, while zero
  // is a valid value and stays 0. The null entry stands for a config without the key.
  const std::vector<std::pair<json, json>> cases = {
      {json(), 4096}, {json(-1), 4096}, {json(1.5), 4096}, {json("100"), 4096}, {json(0), 0}, {json(300), 300}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    json config = json::object();
    if (!value.is_null()) config["max_tokens"] = value;
    const auto body = encode(one_user_message(), anthropic_endpoint("m", config));
    // nlohmann::json compares numbers by value, so a signed 300 here equals an unsigned 300 in the
    // body.
    EXPECT_EQ(body["max_tokens"], expected);
  }
}

TEST(AnthropicCodec, RefusesOtherProvidersAndNonObjectConfigs) {
  // The protocol stays AnthropicMessages while the provider changes, which shows that the provider
  // alone is enough for a refusal. The second half restores a valid provider, so that the array
  // config is the sole cause of the error.
  auto endpoint = anthropic_endpoint();
  endpoint.provider = EndpointProvider::OpenAi;
  EXPECT_EQ(encode_error(one_user_message(), endpoint),
            "Only Anthropic endpoints can build Anthropic Messages requests.");
  endpoint = anthropic_endpoint("m", json::array());
  EXPECT_EQ(encode_error(one_user_message(), endpoint), "Anthropic endpoint config must be a JSON object.");
}

// One row of the matrix. The config is JSON text, parsed anew for each row, and the model is
// passed on exactly as written, surrounding spaces included.
struct ThinkingCase {
  const char* model;
  const char* config;
  const char* error;  // empty: accepted
};

// Covers how thinking.type, budget_tokens, display and effort combine with the model family.
// Effort needs thinking.type 'adaptive', except for the mythos preview model, which takes it with
// no thinking config. The families also differ in effort levels: 'xhigh' passes for opus 4.7 but
// is refused for 4.6 and mythos preview, while mythos preview accepts 'max'.
TEST(AnthropicCodec, ThinkingAndEffortMatrixOfTheModelFamilies) {
  // Where a row breaks two rules, its expected text pins which check comes first. An unknown
  // display value is reported before the clash with 'disabled', and mythos preview with 'disabled'
  // plus an effort reports the effort rule, not the model's ban on 'disabled'. The budget has no
  // upper bound here: the largest 64-bit unsigned value passes although max_tokens defaults to
  // 4096. A format key is refused even when its value is null.
  const std::vector<ThinkingCase> cases = {
      // thinking config shape
      {"claude-x", R"({"thinking": "on"})", "Anthropic thinking config must be a JSON object."},
      {"claude-x", R"({"thinking": {}})", "Anthropic thinking config requires a string type field."},
      {"claude-x", R"({"thinking": {"type": 1}})", "Anthropic thinking config requires a string type field."},
      {"claude-x", R"({"thinking": {"type": "auto"}})",
       "Anthropic thinking.type 'auto' is unsupported. Use 'adaptive', 'enabled', or 'disabled'."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 5, "display": 1}})",
       "Anthropic thinking.display must be a string when provided."},
      {"claude-x", R"({"thinking": {"type": "disabled", "display": "loud"}})",
       "Anthropic thinking.display 'loud' is unsupported. Use 'omitted' or 'summarized'."},
      {"claude-x", R"({"thinking": {"type": "disabled", "display": "omitted"}})",
       "Anthropic thinking.display is invalid when thinking.type is 'disabled'."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 5, "display": "summarized"}})", ""},
      {"claude-opus-4-6", R"({"thinking": {"type": "adaptive", "budget_tokens": 5}})",
       "Anthropic adaptive thinking does not support thinking.budget_tokens; use output_config.effort instead."},
      {"claude-x", R"({"thinking": {"type": "disabled", "budget_tokens": 5}})",
       "Anthropic thinking.budget_tokens is invalid when thinking.type is 'disabled'."},
      {"claude-x", R"({"thinking": {"type": "enabled"}})", "Anthropic manual thinking requires thinking.budget_tokens."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 0}})",
       "Anthropic manual thinking requires budget_tokens to be a positive integer."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": -5}})",
       "Anthropic manual thinking requires budget_tokens to be a positive integer."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 1.5}})",
       "Anthropic manual thinking requires budget_tokens to be a positive integer."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": "1024"}})",
       "Anthropic manual thinking requires budget_tokens to be a positive integer."},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 1}})", ""},
      {"claude-x", R"({"thinking": {"type": "enabled", "budget_tokens": 18446744073709551615}})", ""},
      // output config shape
      {"claude-x", R"({"output_config": []})", "Anthropic output_config must be a JSON object."},
      {"claude-opus-4-7", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "high", "format": null}})",
       "Anthropic output_config.format is not supported through model endpoint config."},
      {"claude-x", R"({"output_config": {"effort": 2}})", "Anthropic output_config.effort must be a string when provided."},
      {"claude-x", R"({"output_config": {"effort": "HIGH"}})", "Anthropic output_config.effort 'HIGH' is unsupported."},
      {"claude-x", R"({"output_config": {}})", ""},
      // mythos preview
      {"claude-mythos-preview", R"({"thinking": {"type": "disabled"}})",
       "Anthropic model 'claude-mythos-preview' does not support thinking.type 'disabled'."},
      {"claude-mythos-preview", R"({"thinking": {"type": "enabled", "budget_tokens": 10}})", ""},
      {"claude-mythos-preview", R"({"thinking": {"type": "adaptive"}})", ""},
      {"claude-mythos-preview", R"({"output_config": {"effort": "high"}})", ""},
      {"claude-mythos-preview", R"({"output_config": {"effort": "xhigh"}})",
       "Anthropic model 'claude-mythos-preview' does not support output_config.effort 'xhigh'."},
      {"claude-mythos-preview", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "max"}})", ""},
      {"claude-mythos-preview", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "xhigh"}})",
       "Anthropic model 'claude-mythos-preview' does not support output_config.effort 'xhigh'."},
      {"claude-mythos-preview", R"({"thinking": {"type": "disabled"}, "output_config": {"effort": "low"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      // 4.6
      {"claude-sonnet-4-6", R"({"thinking": {"type": "disabled"}})", ""},
      {"claude-opus-4-6", R"({"thinking": {"type": "enabled", "budget_tokens": 10}})", ""},
      {"claude-opus-4-6", R"({"thinking": {"type": "adaptive"}})", ""},
      {"claude-opus-4-6", R"({"output_config": {"effort": "high"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      {"claude-opus-4-6", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "high"}})", ""},
      {"claude-sonnet-4-6", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "xhigh"}})",
       "Anthropic model 'claude-sonnet-4-6' does not support output_config.effort 'xhigh'."},
      {"claude-opus-4-6", R"({"thinking": {"type": "enabled", "budget_tokens": 10}, "output_config": {"effort": "low"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      // opus 4.7
      {"claude-opus-4-7", R"({"thinking": {"type": "disabled"}})", ""},
      {"claude-opus-4-7", R"({"thinking": {"type": "enabled", "budget_tokens": 2048}})",
       "Anthropic model 'claude-opus-4-7' only supports adaptive thinking; manual thinking.type 'enabled' is "
       "rejected."},
      {"claude-opus-4-7", R"({"thinking": {"type": "adaptive"}})", ""},
      {"claude-opus-4-7", R"({"output_config": {"effort": "xhigh"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      {"claude-opus-4-7", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "xhigh"}})", ""},
      {"claude-opus-4-7", R"({"thinking": {"type": "disabled"}, "output_config": {"effort": "medium"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      // other families, the empty id included
      {"claude-sonnet-4-5", R"({"thinking": {"type": "disabled"}})", ""},
      {"claude-sonnet-4-5", R"({"thinking": {"type": "enabled", "budget_tokens": 10}})", ""},
      {"claude-sonnet-4-5", R"({"thinking": {"type": "adaptive"}})",
       "Anthropic model 'claude-sonnet-4-5' does not support adaptive thinking; use thinking.type 'enabled' with "
       "budget_tokens instead."},
      {"", R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "low"}})",
       "Anthropic model '' does not support adaptive thinking; use thinking.type 'enabled' with budget_tokens "
       "instead."},
      {"claude-sonnet-4-5", R"({"output_config": {"effort": "low"}})",
       "Anthropic output_config.effort requires adaptive thinking to be enabled."},
      // the family comes from the trimmed, lower-cased id; the texts keep it as configured
      {" \u3000Claude-OPUS-4-7-2026 ", R"({"thinking": {"type": "enabled", "budget_tokens": 2048}})",
       "Anthropic model ' \u3000Claude-OPUS-4-7-2026 ' only supports adaptive thinking; manual thinking.type "
       "'enabled' is rejected."},
      {" CLAUDE-MYTHOS-PREVIEW-1", R"({"thinking": {"type": "disabled"}})",
       "Anthropic model ' CLAUDE-MYTHOS-PREVIEW-1' does not support thinking.type 'disabled'."},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, since the rows share the same assertions. A failed
    // ASSERT below ends the whole test, so later rows are then not run.
    SCOPED_TRACE(std::string(c.model) + " " + c.config);
    const auto config = json::parse(c.config);
    const auto endpoint = anthropic_endpoint(c.model, config);
    auto body = anthropic_codec(endpoint, one_user_message());
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(body.has_value()) << body.error();
      // The trimmed, lower-cased id serves just to pick the family; the body must carry the id as
      // configured.
      EXPECT_EQ((*body)["model"], c.model);
      // Accepted settings must arrive unchanged. Because the body is not const, operator[] adds a
      // null for a missing key, so a dropped member shows up as a mismatch with null.
      for (const auto& [key, value] : config.items()) EXPECT_EQ((*body)[key], value) << key;
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), c.error);
    }
  }
}

// System text leaves the message list and goes into the separate system member, while the other
// roles keep their order in messages.
TEST(AnthropicCodec, EncodesSystemUserAssistantAndNativeHistory) {
  ModelTurnRequest request;
  request.instructions = "  Be brief.\n";
  const auto png = model_input_media("image/png", "iVBO");
  const auto svg = model_input_media("image/svg+xml", "PHN2");
  const auto native_items = json::parse(R"({"role":"assistant","content":[
      {"type":"thinking","thinking":"t","signature":"sig=="},{"type":"redacted_thinking","data":"xx"}]})");
  // Each entry has its own rule. A system text of pure whitespace disappears, but an empty user
  // text still yields a text block. The assistant's image is left out, whereas the user's PNG
  // becomes an image block and the SVG a notice. Native Anthropic content passes through
  // untouched, so the thinking signature survives, and native content under the User or System
  // role is sent as its JSON text.
  request.messages = {
      TextContent{ModelMessageRole::System, " rules ", {}},
      TextContent{ModelMessageRole::System, " \n", {}},
      TextContent{ModelMessageRole::User, "look", {png, svg}},
      TextContent{ModelMessageRole::Assistant, "seen", {png}},
      TextContent{ModelMessageRole::User, "", {}},
      NativeContent{ModelMessageRole::Anthropic, native_items, {}},
      NativeContent{ModelMessageRole::User, json{{"b", 1}, {"a", "x"}}, {}},
      NativeContent{ModelMessageRole::System, json::array({"s"}), {}},
  };
  const auto body = encode(request);
  const auto expected_messages = json::array({
      {{"role", "user"},
       {"content",
        {text_block("look"),
         {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBO"}}}},
         text_block(media_notice("image/svg+xml"))}}},
      {{"role", "assistant"}, {"content", {text_block("seen")}}},
      {{"role", "user"}, {"content", {text_block("")}}},
      native_items,
      {{"role", "user"}, {"content", {text_block(R"({"a":"x","b":1})")}}},
  });
  EXPECT_EQ(body["messages"], expected_messages);
  // The instructions come first and are trimmed, so "  Be brief.\n" becomes "Be brief."; the
  // system message " rules " keeps its spaces.
  EXPECT_EQ(body["system"], json::array({text_block("Be brief."), text_block(" rules "), text_block(R"(["s"])")}));
}

// One item that cannot be encoded refuses the whole request instead of being skipped. Content
// under the OpenAi or Gemini role gives the same error whether it is text or native. The Anthropic
// role is valid for native content but not for plain text, and a tool result must come as
// ToolResultContent, not as text or native content with that role. Media errors also surface from
// inside user messages and tool results.
TEST(AnthropicCodec, RefusesHistoryItCannotCarry) {
  const std::vector<std::pair<Content, std::string>> cases = {
      {TextContent{ModelMessageRole::System, "s", {model_input_media("image/png", "AAAA")}},
       "Anthropic system messages do not support media attachments."},
      {NativeContent{ModelMessageRole::OpenAi, json::array(), {}}, std::string(foreign_history_error)},
      {NativeContent{ModelMessageRole::Gemini, json::array(), {}}, std::string(foreign_history_error)},
      {TextContent{ModelMessageRole::Gemini, "g", {}}, std::string(foreign_history_error)},
      {TextContent{ModelMessageRole::OpenAi, "o", {}}, std::string(foreign_history_error)},
      {TextContent{ModelMessageRole::Anthropic, "a", {}}, "Invalid Anthropic journal item"},
      {TextContent{ModelMessageRole::ToolResult, "r", {}}, "Invalid Anthropic message role"},
      {NativeContent{ModelMessageRole::ToolResult, json::array(), {}}, "Invalid Anthropic message role"},
      {TextContent{ModelMessageRole::User, "u", {ModelInputMedia{"DATA:image/png;base64,AAAA"}}},
       "Anthropic image inputs require data URLs."},
      {ToolResultContent{ModelToolResult{"c", "n", false, "x", {ModelInputMedia{"data:image/png,AAAA"}}}},
       "Anthropic image inputs must be base64-encoded data URLs."},
  };
  for (const auto& [content, error] : cases) {
    SCOPED_TRACE(error);
    // A valid user message goes first, so the error can come only from the item appended after it.
    ModelTurnRequest request = one_user_message();
    request.messages.push_back(content);
    EXPECT_EQ(encode_error(request), error);
  }
  ModelTurnRequest foreign;
  foreign.messages = {NativeContent{ModelMessageRole::Gemini, json::array(), {}}};
  // The error starts with a prefix of exactly 20 characters, colon included. The check looks at
  // that prefix alone, and here the foreign item is also the first message of the request.
  EXPECT_EQ(encode_error(foreign).substr(0, 20), "context.recoverable:");
}

TEST(AnthropicCodec, MediaBlocksFromDataUrls) {
  // The rows follow the parsing steps: the "data:" prefix, then the comma, then the ";base64"
  // marker, then a media type and data that are not blank. Prefix and marker are case-sensitive,
  // so "Data:" and ";BASE64" fail. A media type or payload made of spaces counts as missing.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"data", "Anthropic image inputs require data URLs."},
      {"https://x/y.png", "Anthropic image inputs require data URLs."},
      {"Data:image/png;base64,AAAA", "Anthropic image inputs require data URLs."},
      {"data:image/png;base64", "Anthropic image inputs must use valid data URLs."},
      {"data:image/png,AAAA", "Anthropic image inputs must be base64-encoded data URLs."},
      {"data:;BASE64,AAAA", "Anthropic image inputs must be base64-encoded data URLs."},
      {"data:;base64,AAAA", "Anthropic image inputs must include media type and base64 data."},
      {"data: ;base64,AAAA", "Anthropic image inputs must include media type and base64 data."},
      {"data:image/png;base64,  ", "Anthropic image inputs must include media type and base64 data."},
  };
  for (const auto& [url, error] : failures) {
    SCOPED_TRACE(url);
    auto block = anthropic_media_block(url);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error(), error);
  }
  // Whitespace around the URL is trimmed, but the payload is passed on as it stands: "not base64!"
  // is neither decoded nor rejected.
  auto image = anthropic_media_block("  data:image/webp;base64,not base64!\n");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, json::parse(R"({"type":"image","source":{"type":"base64","media_type":"image/webp",
                                    "data":"not base64!"}})"));
  // The MIME type is matched case-sensitively too. "IMAGE/PNG" is not an error; it falls back to
  // the notice text, which a caller must expect in place of an image block.
  auto upper = anthropic_media_block("data:IMAGE/PNG;base64,AAAA");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, text_block(media_notice("IMAGE/PNG")));
}

// Results that follow one another are collected as blocks of a single user message. The system
// message between call_1 and call_2 does not split the group, because it moves to the system
// member, but the assistant message before call_3 does, so call_3 opens a new user message.
TEST(AnthropicCodec, ToolResultsGroupIntoOneUserMessage) {
  ModelTurnRequest request;
  request.messages = {
      TextContent{ModelMessageRole::Assistant, "calling", {}},
      ToolResultContent{ModelToolResult{"call_1", "read", false, "hello", {}}},
      TextContent{ModelMessageRole::System, "between", {}},
      ToolResultContent{
          ModelToolResult{"call_2", "shot", true, json{{"ok", false}}, {model_input_media("image/gif", "R0lG")}}},
      NativeContent{ModelMessageRole::Anthropic, json{{"role", "assistant"}, {"content", json::array()}}, {}},
      ToolResultContent{ModelToolResult{"call_3", "read", false, nullptr, {}}},
  };
  const auto body = encode(request);
  // Outputs are sent as JSON text: the string hello keeps its quotes as "\"hello\"", and a null
  // output becomes "null". Attached media follow the text inside the same tool_result block.
  const auto expected = json::parse(R"([
    {"role":"assistant","content":[{"type":"text","text":"calling"}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"call_1","is_error":false,"content":[{"type":"text","text":"\"hello\""}]},
      {"type":"tool_result","tool_use_id":"call_2","is_error":true,"content":[
        {"type":"text","text":"{\"ok\":false}"},
        {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}}]}]},
    {"role":"assistant","content":[]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"call_3","is_error":false,"content":[{"type":"text","text":"null"}]}]}
  ])");
  EXPECT_EQ(body["messages"], expected);
  EXPECT_EQ(body["system"], json::array({text_block("between")}));
}

// Deferred tools are listed after the ordinary ones, marked with defer_loading. A result of the
// capability search tool then points back to them through tool_reference blocks.
TEST(AnthropicCodec, ToolsDeferredToolsAndToolSearchReferences) {
  ModelTurnRequest request;
  request.tools = {tool("read")};
  request.deferred_tools = std::vector<ModelToolDefinition>{tool("weather"), tool("mail")};
  request.tool_choice = ModelToolChoice::None;
  // Built from the same tool("weather") as the deferred list, so the definition in the search
  // output and the deferred tool describe the same thing.
  const auto weather_definition = model_tool_definition_value(tool("weather"));
  const json output = {{"output",
                        {{"capabilities",
                          json::array({{{"invocation", {{"nativeTool", "weather"}}},
                                        {"definition", weather_definition},
                                        {"summary", "forecast"}}})}}}};
  request.messages = {ToolResultContent{
      ModelToolResult{"call_s", std::string(capabilities_search_tool_name), false, output,
                      {model_input_media("image/png", "AAAA")}}}};
  const auto body = encode(request);
  EXPECT_EQ(body["tools"], json::parse(R"([
    {"name":"read","description":"read tool","input_schema":{"type":"object"}},
    {"name":"weather","description":"weather tool","input_schema":{"type":"object"},"defer_loading":true},
    {"name":"mail","description":"mail tool","input_schema":{"type":"object"},"defer_loading":true}])"));
  EXPECT_EQ(body["tool_choice"], json::parse(R"({"type":"none"})"));
  // Digs out the content of the first tool_result block. The definition has been removed from the
  // text, while the invocation and summary stay; the tool appears as a tool_reference after the
  // image, so the order is text, media, references.
  const auto content = body["messages"][0]["content"][0]["content"];
  EXPECT_EQ(content, json::parse(R"([
    {"type":"text","text":"{\"output\":{\"capabilities\":[{\"invocation\":{\"nativeTool\":\"weather\"},\"summary\":\"forecast\"}]}}"},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
    {"type":"tool_reference","tool_name":"weather"}])"));

  request.tool_choice = ModelToolChoice::Auto;
  EXPECT_EQ(encode(request)["tool_choice"], json::parse(R"({"type":"auto"})"));

  // Deferred tools travel only together with ordinary tools.
  request.tools.clear();
  // tool_choice goes away along with tools, even though the request still asks for Auto and still
  // lists two deferred tools.
  const auto without = encode(request);
  EXPECT_FALSE(without.contains("tools"));
  EXPECT_FALSE(without.contains("tool_choice"));
}

TEST(AnthropicCodec, DecodesTextReasoningToolCallsAndNativeMessage) {
  // Combines the block kinds in one reply. Blank text and thinking blocks add nothing,
  // server_tool_use is not reported as a tool call, and a block whose type is not a string is
  // passed over without an error.
  const auto reply = json::parse(R"({
    "id": "msg_1", "type": "message", "role": "assistant", "stop_reason": "tool_use",
    "content": [
      {"type": "thinking", "thinking": "  think \n", "signature": "c2ln+/=="},
      {"type": "redacted_thinking", "data": "opaque"},
      {"type": "text", "text": "a"},
      {"type": "text", "text": "  "},
      {"type": "thinking", "thinking": " "},
      {"type": "text", "text": " b "},
      {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {"path": "/x"}},
      {"type": "tool_use", "name": "noargs"},
      {"type": "server_tool_use", "id": "srv", "name": "web_search", "input": {}},
      {"type": 5, "text": "not a text block"}
    ]})");
  auto response = anthropic_response(reply);
  ASSERT_TRUE(response.has_value()) << response.error();
  // Non-blank text blocks are joined with a newline and not trimmed: "a" and " b " give "a\n b ".
  // Reasoning text is trimmed, so "  think \n" gives "think".
  EXPECT_EQ(response->text, "a\n b ");
  EXPECT_EQ(response->reasoning_text, "think");
  ASSERT_EQ(response->tool_calls.size(), 2u);
  EXPECT_EQ(response->tool_calls[0], (ModelToolCall{"read", "toolu_1", std::nullopt, json{{"path", "/x"}}}));
  // A tool call without an id or input is still valid: the id stays unset and the arguments
  // default to an empty object.
  EXPECT_EQ(response->tool_calls[1], (ModelToolCall{"noargs", std::nullopt, std::nullopt, json::object()}));
  EXPECT_EQ(response->response_id, "msg_1");
  EXPECT_FALSE(response->usage.has_value());
  // The native message keeps the content array whole, including blocks that the decoded fields
  // ignore, but just the role is kept beside it. Signatures and redacted data must survive here
  // for a later replay.
  EXPECT_EQ(response->message, (Content{NativeContent{ModelMessageRole::Anthropic,
                                                      json{{"role", "assistant"}, {"content", reply["content"]}},
                                                      {}}}));

  // A reply without content decodes to unset fields, not to empty strings, and its native message
  // gets an empty content array. The numeric id is ignored because it is not a string.
  auto empty = anthropic_response(json::parse(R"({"id": 7})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->text || empty->reasoning_text || empty->response_id || empty->usage);
  EXPECT_EQ(std::get<NativeContent>(empty->message).items, json::parse(R"({"role":"assistant","content":[]})"));

  // Unlike a missing id, a missing or non-string name fails the whole reply.
  auto nameless = anthropic_response(json::parse(R"({"content":[{"type":"tool_use","id":"t","name":7}]})"));
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error(), "Anthropic tool_use block is missing a name.");
}

TEST(AnthropicCodec, DecodesUsageCounters) {
  // Splices the given JSON text in as the usage value of a reply without content, so the cases
  // differ in nothing but their counters.
  const auto usage_of = [](const char* usage) {
    auto response = anthropic_response(json::parse(std::string(R"({"content":[],"usage":)") + usage + "}"));
    EXPECT_TRUE(response.has_value());
    return response->usage;
  };
  const auto full = usage_of(
      R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7,
          "cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":1}})");
  ModelUsage expected;
  expected.input_tokens = 10;
  expected.cached_input_tokens = 5;
  expected.cache_creation_input_tokens = 3;
  expected.cache_creation_5m_input_tokens = 2;
  expected.cache_creation_1h_input_tokens = 1;
  expected.cache_read_input_tokens = 5;
  // Total input adds fresh, cache-read and cache-creation tokens: 10 + 5 + 3 = 18. The itpm figure
  // leaves out cache reads: 10 + 3 = 13. The overall total adds the output: 18 + 7 = 25.
  expected.total_input_tokens = 18;
  expected.itpm_input_tokens = 13;
  expected.output_tokens = 7;
  expected.total_tokens = 25;
  EXPECT_EQ(full, expected);

  // Usage stays unset when it holds no usable main counter. The split by cache lifetime is not
  // enough alone, 12.0 is not an integer, -1 is negative, and a usage value that is not an object
  // is ignored.
  EXPECT_FALSE(usage_of(R"({"cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":1}})"));
  EXPECT_FALSE(usage_of(R"({"input_tokens":12.0,"output_tokens":-1})"));
  EXPECT_FALSE(usage_of(R"("many")"));

  // The string "9" is not read as a number. The input sums then stay unset instead of becoming
  // zero, while total_tokens is still formed from the output alone.
  const auto output_only = usage_of(R"({"output_tokens":4,"input_tokens":"9"})");
  ASSERT_TRUE(output_only);
  EXPECT_FALSE(output_only->input_tokens || output_only->total_input_tokens || output_only->itpm_input_tokens ||
               output_only->reasoning_tokens);
  EXPECT_EQ(output_only->total_tokens, 4u);

  // The sum saturates. Plain 64-bit addition of the maximum and 2 would wrap round to 1.
  const auto saturated = usage_of(R"({"input_tokens":18446744073709551615,"output_tokens":2})");
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->total_tokens, std::numeric_limits<std::uint64_t>::max());
}

// Sends a decoded reply back as history, followed by the result of its tool call. The content must
// match the recording exactly, and the result must carry the id taken from the decoded call.
TEST(AnthropicCodec, NativeReplayOfADecodedReplyIsVerbatim) {
  const auto reply = read_json_file(testing::recordings_folder() / "anthropic-messages/anthropic-tool-no-args.json");
  auto response = anthropic_response(reply);
  ASSERT_TRUE(response.has_value()) << response.error();
  ModelTurnRequest request = one_user_message("update");
  request.messages.push_back(response->message);
  request.messages.push_back(ToolResultContent{ModelToolResult{*response->tool_calls[0].call_id, "updateIssueList",
                                                               false, json{{"ok", true}}, {}}});
  const auto body = encode(request);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1], json({{"role", "assistant"}, {"content", reply["content"]}}));
  EXPECT_EQ(body["messages"][2]["content"][0]["tool_use_id"], "toolu_01LRmxn9vGM1d2DZSDBowdZ1");
}

// Runs two passes over the recordings: one over each JSON file in the folder, comparing the
// decoded fields with the file itself, and one over a table of fixed values, so that an error
// shared by both sides of the first pass would still show.
TEST(AnthropicCodec, EveryRecordedPlainReplyDecodes) {
  struct Case {
    const char* file;
    std::optional<std::string> text;
    std::vector<ModelToolCall> calls;
    std::uint64_t input;
    std::uint64_t output;
  };
  const std::vector<Case> cases = {
      {"anthropic-text.json",
       "Hello! I'm doing well, thanks for asking. How are you doing today? Is there anything I can help you with?",
       {},
       12,
       29},
      {"anthropic-json-tool.1.json", std::nullopt, {}, 1151, 87},
      {"anthropic-tool-no-args.json",
       std::nullopt,
       {ModelToolCall{"updateIssueList", "toolu_01LRmxn9vGM1d2DZSDBowdZ1", std::nullopt, json::object()}},
       602,
       93},
  };
  // Guards against an empty or partly read folder, where the loop would pass without checking
  // anything. A new JSON recording in this folder means raising the expected count of 3.
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::recordings_folder() / "anthropic-messages")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    const auto reply = read_json_file(entry.path());
    auto response = anthropic_response(reply);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->response_id, reply["id"]);
    EXPECT_EQ(std::get<NativeContent>(response->message).items["content"], reply["content"]);
    ASSERT_TRUE(response->usage.has_value());
    EXPECT_EQ(response->usage->input_tokens, reply["usage"]["input_tokens"].get<std::uint64_t>());
    EXPECT_EQ(response->usage->output_tokens, reply["usage"]["output_tokens"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen, 3u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto response = anthropic_response(read_json_file(testing::recordings_folder() / "anthropic-messages" / c.file));
    ASSERT_TRUE(response.has_value());
    // An unset text or an empty call list in the table means "not compared here", not "expected to
    // be absent". The anthropic-json-tool row does have a tool call, which is checked separately
    // after the loop.
    if (c.text) {
      EXPECT_EQ(response->text, c.text);
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(response->tool_calls, c.calls);
    }
    EXPECT_EQ(response->usage->input_tokens, c.input);
    EXPECT_EQ(response->usage->output_tokens, c.output);
  }
  auto tool = anthropic_response(
      read_json_file(testing::recordings_folder() / "anthropic-messages/anthropic-json-tool.1.json"));
  ASSERT_TRUE(tool.has_value());
  ASSERT_EQ(tool->tool_calls.size(), 1u);
  EXPECT_EQ(tool->tool_calls[0].name, "json");
  EXPECT_EQ(tool->tool_calls[0].call_id, "toolu_01Q9ExVZnzZj7E2QQYHYtNUa");
  EXPECT_EQ(tool->tool_calls[0].arguments["elements"].size(), 4u);
}

// Separates three measures of a body: media in typed image blocks, long base64 runs hidden in
// ordinary text, and the characters of visited strings.
TEST(AnthropicCodec, RequestShapeWalkCountsTypedAndInlineMedia) {
  const std::string typed(4000, 'A');
  // An image block whose source is the string "none" adds to no counter, and neither do the number
  // in max_tokens or the unknown member "ignored". The nested tool_result texts show that the walk
  // descends into content. The 1023-character run sits just below the length at which a run is
  // counted.
  const auto body = json{
      {"model", "m\u00e9"},
      {"max_tokens", 10},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", typed}}}},
           {{"type", "image"}, {"source", "none"}},
           {{"type", "text"}, {"text", "ab"}, {"ignored", "xyz"}},
           {{"type", "tool_result"},
            {"content",
             {{{"type", "text"}, {"text", "see data:image/png;base64," + std::string(2000, 'B') + "!"}},
              {{"type", "text"}, {"text", ";base64," + std::string(1023, 'C')}},
              {{"type", "text"}, {"text", R"({"data": ")" + std::string(1500, 'D') + "\"}"}}}}}}}}}}};
  AnthropicShapeCounters counters;
  anthropic_request_shape_walk(body, counters);
  EXPECT_EQ(counters.typed_media_count, 1u);
  EXPECT_EQ(counters.typed_media_base64_chars, 4000u);
  // 2000 from the data URL plus 1500 from the quoted "data" value make 3500; the run of 1023 is
  // left out. These characters are counted in text_chars as well, unlike the typed image data.
  EXPECT_EQ(counters.suspected_inline_base64_chars, 3500u);
  // Visited strings: model (2), role "user", tool_result type, the three texts
  // and "ab"; "image", "base64" and the typed data are not visited.
  const std::uint64_t texts = 2 + 4 + 11 + 2 + (4 + 22 + 2000 + 1) + (8 + 1023) + (10 + 1500 + 2);
  EXPECT_EQ(counters.text_chars, texts);

  // A run counts from 1024 characters up, and several runs in one string add up: 1024 + 1030 =
  // 2054. The semicolon of the second marker ends the first run, since it is not a base64
  // character.
  EXPECT_EQ(inline_base64_chars(";base64," + std::string(1024, 'x') + ";base64," + std::string(1030, '+')), 2054u);
  // Whitespace and line breaks may stand between the colon and the opening quote, and padding
  // characters count as part of the run.
  EXPECT_EQ(inline_base64_chars("\"data\":\n\t\"" + std::string(1024, '=')), 1024u);
  // The "data" key must be followed directly by a string. Here its value is a number, so the long
  // string under the next key is not counted.
  EXPECT_EQ(inline_base64_chars("\"data\": 1, \"x\": \"" + std::string(2000, 'a') + "\""), 0u);
  EXPECT_EQ(inline_base64_chars("no markers"), 0u);
}

}  // namespace
}  // namespace morvane::model::anthropic_codec_test
