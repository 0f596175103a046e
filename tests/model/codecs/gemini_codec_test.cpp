/*
 * Pins how neutral turn requests become Gemini request bodies and how Gemini replies become
 * neutral turns. The helpers build an endpoint, messages and native call groups; the request tests
 * pass them through gemini_codec and compare the resulting JSON or the exact error. The reply
 * tests feed literal or recorded JSON to gemini_response and check text, calls, usage and the
 * native message kept for history. The two directions meet in that native message: its parts carry
 * the call ids by which later tool results are paired when the history is encoded again.
 */
#include "model/codecs/gemini_codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"
#include "model/codecs/openai_responses_codec.hpp"

namespace morvane::model::gemini_codec_test {
namespace {

using nlohmann::json;

// The config defaults to an empty object, not to null, because the codec refuses a null or list
// config with gemini_config_error.
ProviderEndpoint gemini_endpoint(json config = json::object()) {
  ProviderEndpoint endpoint;
  endpoint.base_url = "https://gemini.test/v1beta";
  endpoint.model = "gemini-test";
  endpoint.api_key = "key";
  endpoint.config = std::move(config);
  endpoint.protocol = EndpointProtocol::GeminiGenerateContent;
  endpoint.provider = EndpointProvider::Gemini;
  return endpoint;
}

// Uses EXPECT instead of ASSERT because a function that returns a value cannot contain gtest's
// fatal assertions. After a failed encode it returns null JSON, so the caller's comparison fails
// as well instead of reading a missing value.
json encode(const ModelTurnRequest& request, json config = json::object()) {
  auto body = gemini_codec(gemini_endpoint(std::move(config)), request);
  EXPECT_TRUE(body.has_value()) << body.error();
  return body.value_or(json());
}

// The mirror of encode for requests that must be refused. An unexpected success prints the body
// and returns an empty string, which the caller then compares with the expected error.
std::string encode_error(const ModelTurnRequest& request, json config = json::object()) {
  auto body = gemini_codec(gemini_endpoint(std::move(config)), request);
  EXPECT_FALSE(body.has_value()) << body->dump();
  return body.has_value() ? std::string() : body.error();
}

// The wording has to match the codec's text character for character. The MIME type is inserted as
// the caller spelled it, so image/PNG stays image/PNG.
std::string placeholder(std::string mime) {
  return "Media evidence (" + mime +
         ") was retained, but this Gemini adapter does not project its MIME type. Do not claim to have inspected or "
         "heard it.";
}

Content user(std::string text, std::vector<ModelInputMedia> media = {}) {
  return TextContent{ModelMessageRole::User, std::move(text), std::move(media)};
}

// Builds a successful result: the error flag is fixed to false, so a test of failed calls has to
// construct ToolResultContent itself.
Content result(std::string call_id, std::string name, json output, std::vector<ModelInputMedia> media = {}) {
  return ToolResultContent{
      ModelToolResult{std::move(call_id), std::move(name), false, std::move(output), std::move(media)}};
}

// The call_ids list names the functionCall parts in order and is needed when the parts hold no id
// of their own. With ids inside the parts it can stay empty, and results are matched by those ids.
Content gemini_calls(json parts, std::vector<std::string> call_ids = {}) {
  return NativeContent{ModelMessageRole::Gemini, json{{"role", "model"}, {"parts", std::move(parts)}},
                       std::move(call_ids)};
}

// A recording that cannot be opened leaves the text empty, and json::parse then throws, so the
// test fails here and not at a later comparison.
json read_recording(const std::string& name) {
  std::ifstream in(testing::recordings_folder() / "gemini" / name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(GeminiCodec, EncodesMessagesConfigAndTools) {
  ModelTurnRequest request;
  // The surrounding whitespace is trimmed, so this arrives as "Be brief." in the first system
  // part.
  request.instructions = "  Be brief.\n";
  const auto png = model_input_media("image/png", "iVBO");
  // System messages leave the conversation and join system_instruction behind the instructions, in
  // message order. The other entries each cover an edge: assistant media is dropped, blank user
  // text becomes an empty text part so the turn survives, and native JSON under a User or System
  // role is sent as its serialized text, with keys sorted (a before b).
  request.messages = {
      TextContent{ModelMessageRole::System, "rules", {}},
      user("look", {png, model_input_media("application/pdf", "JVBE"), model_input_media("image/PNG", "iVBO"),
                    model_input_media("audio/mpeg", "SUQz")}),
      TextContent{ModelMessageRole::Assistant, "seen", {png}},
      user(" \n"),
      NativeContent{ModelMessageRole::User, json{{"b", 1}, {"a", "x"}}, {}},
      NativeContent{ModelMessageRole::System, json::array({"s"}), {}},
  };
  // On the way into functionDeclarations additionalProperties is removed and the type names are
  // upper-cased, while format is kept.
  request.tools = {ModelToolDefinition{"read", "", json::parse(R"({"type":"object","additionalProperties":false,
                                         "properties":{"path":{"type":"string","format":"uri"}}})"),
                                       true}};
  // The schema format outranks the config: responseMimeType becomes application/json although the
  // config below asks for text/plain. The schema goes through the same type upper-casing as tool
  // parameters.
  request.response_format = ModelResponseFormat{JsonSchemaFormat{"answer", json{{"type", "object"}}, true}};
  // The nested generationConfig is the base and the top-level keys are laid over it, so
  // temperature 0.2 replaces 0.9 while candidateCount survives. A null topK is still copied,
  // safetySettings passes through whatever its type, and contextBudget does not reach the body.
  const json config = {{"generationConfig", {{"temperature", 0.9}, {"candidateCount", 1}}},
                       {"temperature", 0.2},
                       {"topK", nullptr},
                       {"maxOutputTokens", 800},
                       {"responseMimeType", "text/plain"},
                       {"safetySettings", "anything"},
                       {"toolConfig", {{"functionCallingConfig", {{"mode", "ANY"}}}}},
                       {"contextBudget", 1000}};

  const auto body = encode(request, config);
  // The raw string is closed and reopened around each placeholder so that its text can be spliced
  // in. That works without escaping because the placeholder contains no quotes or backslashes.
  const auto expected = json::parse(R"({
    "contents": [
      {"role": "user", "parts": [
        {"text": "look"},
        {"inline_data": {"mime_type": "image/png", "data": "iVBO"}},
        {"text": ")" + placeholder("application/pdf") +
                                    R"("},
        {"text": ")" + placeholder("image/PNG") +
                                    R"("},
        {"inline_data": {"mime_type": "audio/mpeg", "data": "SUQz"}}]},
      {"role": "model", "parts": [{"text": "seen"}]},
      {"role": "user", "parts": [{"text": ""}]},
      {"role": "user", "parts": [{"text": "{\"a\":\"x\",\"b\":1}"}]}
    ],
    "system_instruction": {"parts": [{"text": "Be brief."}, {"text": "rules"}, {"text": "[\"s\"]"}]},
    "generationConfig": {"candidateCount": 1, "temperature": 0.2, "topK": null, "maxOutputTokens": 800,
                         "responseMimeType": "application/json", "responseSchema": {"type": "OBJECT"}},
    "safetySettings": "anything",
    "tools": [{"functionDeclarations": [{"name": "read", "description": "",
      "parameters": {"type": "OBJECT", "properties": {"path": {"type": "STRING", "format": "uri"}}}}]}],
    "toolConfig": {"functionCallingConfig": {"mode": "ANY"}}
  })");
  EXPECT_EQ(body, expected) << body.dump(2);
  // Comparing JSON values says nothing about the serialized text, so the leading contents key is
  // checked separately.
  EXPECT_TRUE(body.dump().starts_with(R"({"contents":)"));
}

TEST(GeminiCodec, MinimalBodiesAndToolChoice) {
  ModelTurnRequest request;
  // Instructions made only of whitespace produce no system_instruction at all, not an empty one.
  request.instructions = " \t";
  EXPECT_EQ(encode(request).dump(), R"({"contents":[]})");
  // Without tools a configured toolConfig is left out, and a generationConfig that is not an
  // object is ignored instead of failing the request.
  EXPECT_EQ(encode(request, {{"toolConfig", {{"x", 1}}}, {"generationConfig", "not an object"}}).dump(),
            R"({"contents":[]})");

  // The tool has to be present for the checks below, since a request without tools carries no
  // toolConfig.
  request.tools = {ModelToolDefinition{"f", "d", json{{"type", "object"}}, false}};
  request.tool_choice = ModelToolChoice::None;
  EXPECT_EQ(encode(request)["toolConfig"], json::parse(R"({"functionCallingConfig":{"mode":"NONE"}})"));
  request.tool_choice = ModelToolChoice::Auto;
  EXPECT_EQ(encode(request)["toolConfig"], json::parse(R"({"functionCallingConfig":{"mode":"AUTO"}})"));
}

TEST(GeminiCodec, ReducesSchemasToTheGeminiSubset) {
  // The results are compared as dumped text, so the expected strings must list their keys in
  // sorted order. The rules apply by key at every depth: additionalProperties is removed, and a
  // string under type is upper-cased, also inside nested arrays. An object under type is copied
  // unchanged, which is why the inner "string" and "integer" of the third case stay lower case.
  // Upper-casing touches ASCII letters only, so é stays as it is and the number 5 is left alone.
  const struct {
    const char* schema;
    const char* reduced;
  } cases[] = {
      {R"({"type":"object","additionalProperties":false})", R"({"type":"OBJECT"})"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":["string","null"]}}})",
       R"({"properties":{"a":{"type":["STRING","NULL"]}},"type":"OBJECT"})"},
      {R"({"properties":{"additionalProperties":{"type":"string"},"type":{"type":"string","x":{"type":"integer"}}}})",
       R"({"properties":{"type":{"type":"string","x":{"type":"integer"}}}})"},
      {R"({"anyOf":[{"type":"number"},{"enum":["a"],"default":"a"}],"type":{"k":"v"}})",
       R"({"anyOf":[{"type":"NUMBER"},{"default":"a","enum":["a"]}],"type":{"k":"v"}})"},
      {R"({"type":["string",["integer"],5,"Mixed-Case_é"]})", R"({"type":["STRING",["INTEGER"],5,"MIXED-CASE_é"]})"},
      {R"([{"type":"array","items":{"type":"boolean"}},3,null])",
       R"([{"items":{"type":"BOOLEAN"},"type":"ARRAY"},3,null])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_schema(json::parse(c.schema)).dump(), c.reduced) << c.schema;
  }
}

TEST(GeminiCodec, MediaPartsAndTheirFailures) {
  const auto webp = json::parse(R"({"inline_data":{"data":"AAAA","mime_type":"image/webp"}})");
  // Whitespace around the whole URL is tolerated; the MIME type and data come out without it.
  EXPECT_EQ(*gemini_media_part("  data:image/webp;base64,AAAA \n"), webp);
  const auto placeholder_part = json{{"text", placeholder("text/plain")}};
  // An unsupported MIME type is not an error: the part becomes a text notice, so the turn can
  // still be sent.
  EXPECT_EQ(*gemini_media_part("data:text/plain;base64,AAAA"), placeholder_part);
  // Each error marks a different stage. A prefix other than lower-case "data:" is a URL error, a
  // missing comma is invalid, and a comma without a lower-case ";base64" marker before it is a
  // base64 error. Only when those hold does an empty MIME type or blank data give the empty error.
  const struct {
    const char* url;
    std::string_view error;
  } failures[] = {
      {"DATA:image/png;base64,AAAA", gemini_media_url_error},    {"https://x/y.png", gemini_media_url_error},
      {"data:image/png;base64", gemini_media_invalid_error},     {"data:image/png,AAAA", gemini_media_base64_error},
      {"data:image/png;BASE64,AAAA", gemini_media_base64_error}, {"data:;base64,AAAA", gemini_media_empty_error},
      {"data:image/png;base64,  ", gemini_media_empty_error},
  };
  for (const auto& f : failures) {
    auto part = gemini_media_part(f.url);
    // Must stop the test on an unexpected success, because reading error() from a result that
    // holds a value is undefined.
    ASSERT_FALSE(part) << f.url;
    EXPECT_EQ(part.error(), f.error) << f.url;
  }
  // A media failure inside a message reaches the caller of the codec with its error text
  // unchanged.
  ModelTurnRequest request;
  request.messages = {user("x", {ModelInputMedia{"data:image/png,AAAA"}})};
  EXPECT_EQ(encode_error(request), gemini_media_base64_error);
}

TEST(GeminiCodec, PairsToolResultsWithTheirNativeCalls) {
  // The text part does not count as a call, so c1 belongs to "a" and c2 to "b" even though "a" is
  // the second part.
  const auto calls_without_ids = gemini_calls(json::parse(R"([
      {"text": "thinking", "thoughtSignature": "sig0"},
      {"functionCall": {"name": "a", "args": {}}, "thoughtSignature": "sig1"},
      {"functionCall": {"name": "b"}}])"),
                                              {"c1", "c2"});
  ModelTurnRequest request;
  // The results arrive as c2 then c1, so the expected order below can only come from sorting them
  // by call position.
  request.messages = {user("go"), calls_without_ids, result("c2", "b", "text out"),
                      result("c1", "a", json{{"n", 1}}, {model_input_media("image/png", "QQ")})};
  auto body = encode(request);
  // Without call ids Gemini matches by position: responses follow the calls.
  EXPECT_EQ(body["contents"][1], std::get<NativeContent>(calls_without_ids).items);
  // Media follows the response it belongs to, so the image sits between "a" and "b" and not at the
  // end. The responses have no id field because the calls had none.
  EXPECT_EQ(body["contents"][2], json::parse(R"({"role":"user","parts":[
      {"functionResponse":{"name":"a","response":{"n":1}}},
      {"inline_data":{"mime_type":"image/png","data":"QQ"}},
      {"functionResponse":{"name":"b","response":{"output":"text out"}}}]})"));

  // Here the parts hold their own ids, so the results keep the order in which they were given, x2
  // before x1, and each response repeats its id.
  request.messages = {user("go"), gemini_calls(json::parse(R"([{"functionCall":{"name":"a","id":"x1"}},
                                                   {"functionCall":{"name":"b","id":"x2"}}])")),
                      result("x2", "b", 2), result("x1", "a", 1)};
  EXPECT_EQ(encode(request)["contents"][2], json::parse(R"({"role":"user","parts":[
      {"functionResponse":{"name":"b","response":{"output":2},"id":"x2"}},
      {"functionResponse":{"name":"a","response":{"output":1},"id":"x1"}}]})"));
}

// The service refuses a response that is not an object, so every other
// output travels under "output", or "error" for a failed call.
TEST(GeminiCodec, FunctionResponsesAreAlwaysObjects) {
  struct Case {
    json output;
    bool is_error;
    json response;
  };
  // An object output goes through as it is, even for a failed call: {"code":3} gains no "error"
  // wrapper. The flag only picks the key for other outputs, and empty strings, null and empty
  // arrays are wrapped too, not dropped.
  const std::vector<Case> cases = {
      {json{{"n", 1}}, false, json{{"n", 1}}},
      {json::object(), false, json::object()},
      {"text out", false, json{{"output", "text out"}}},
      {"", false, json{{"output", ""}}},
      {7, false, json{{"output", 7}}},
      {nullptr, false, json{{"output", nullptr}}},
      {json::array({1, "a"}), false, json{{"output", json::array({1, "a"})}}},
      {"permission denied", true, json{{"error", "permission denied"}}},
      {json::array(), true, json{{"error", json::array()}}},
      {json{{"code", 3}}, true, json{{"code", 3}}},
  };
  for (const auto& c : cases) {
    ModelTurnRequest request;
    request.messages = {user("go"), gemini_calls(json::parse(R"([{"functionCall":{"name":"f","id":"c1"}}])")),
                        ToolResultContent{ModelToolResult{"c1", "f", c.is_error, c.output, {}}}};
    const auto body = encode(request);
    EXPECT_EQ(body["contents"][2]["parts"][0]["functionResponse"]["response"], c.response) << c.output.dump();
    // Guards the table as well: nlohmann turns a brace list into an object only if its elements
    // are pairs that start with a string, so a mistyped expectation could silently be an array.
    EXPECT_TRUE(body["contents"][2]["parts"][0]["functionResponse"]["response"].is_object()) << c.output.dump();
  }
}

TEST(GeminiCodec, RefusesHistoriesItCannotReplay) {
  // Both calls carry ids, so a valid group needs exactly two results right after it: x1 named "a"
  // and x2 named "b". Most group cases below break one of these conditions.
  const auto two_calls = gemini_calls(json::parse(R"([{"functionCall":{"name":"a","id":"x1"}},
                                                     {"functionCall":{"name":"b","id":"x2"}}])"));
  // A group needs a native call message directly before its results, as many results as calls,
  // known ids and matching names. An id in neither the parts nor the id list has no association; a
  // repeated id or a different name is an identity mismatch. In "call id beyond the calls" c2 is
  // listed at index 1, but the only functionCall is at index 0. The last row has two faults, a bad
  // message and a null config, and fixes which is reported: messages are checked before the
  // config.
  const struct {
    const char* name;
    std::vector<Content> messages;
    json config;
    std::string_view error;
  } cases[] = {
      {"system media",
       {TextContent{ModelMessageRole::System, "s", {model_input_media("image/png", "QQ")}}},
       json::object(),
       gemini_system_media_error},
      {"gemini text", {TextContent{ModelMessageRole::Gemini, "g", {}}}, json::object(), gemini_journal_item_error},
      {"openai text", {TextContent{ModelMessageRole::OpenAi, "o", {}}}, json::object(), foreign_history_error},
      {"tool result text", {TextContent{ModelMessageRole::ToolResult, "t", {}}}, json::object(), foreign_history_error},
      {"anthropic native",
       {NativeContent{ModelMessageRole::Anthropic, json::array(), {}}},
       json::object(),
       foreign_history_error},
      {"results after user", {user("u"), result("x1", "a", 1)}, json::object(), gemini_native_group_error},
      {"results first", {result("x1", "a", 1)}, json::object(), gemini_native_group_error},
      {"too many results",
       {user("u"), two_calls, result("x1", "a", 1), result("x2", "b", 2), result("x3", "c", 3)},
       json::object(),
       gemini_group_incomplete_error},
      {"no parts", {gemini_calls(json()), result("x1", "a", 1)}, json::object(), gemini_native_parts_error},
      {"too few results", {two_calls, result("x1", "a", 1)}, json::object(), gemini_group_incomplete_error},
      {"unknown id",
       {two_calls, result("x1", "a", 1), result("zz", "b", 2)},
       json::object(),
       gemini_no_association_error},
      {"duplicated id",
       {two_calls, result("x1", "a", 1), result("x1", "a", 2)},
       json::object(),
       gemini_identity_mismatch_error},
      {"wrong name",
       {two_calls, result("x1", "a", 1), result("x2", "c", 2)},
       json::object(),
       gemini_identity_mismatch_error},
      {"call id beyond the calls",
       {gemini_calls(json::parse(R"([{"functionCall":{"name":"a"}}])"), {"c1", "c2"}), result("c2", "a", 1)},
       json::object(),
       gemini_identity_mismatch_error},
      {"call without name",
       {gemini_calls(json::parse(R"([{"functionCall":{"id":"x1"}}])")), result("x1", "a", 1)},
       json::object(),
       gemini_identity_mismatch_error},
      {"config null", {user("u")}, json(), gemini_config_error},
      {"config list", {user("u")}, json::array(), gemini_config_error},
      {"message failure before config",
       {TextContent{ModelMessageRole::Gemini, "g", {}}},
       json(),
       gemini_journal_item_error},
  };
  for (const auto& c : cases) {
    ModelTurnRequest request;
    request.messages = c.messages;
    EXPECT_EQ(encode_error(request, c.config), c.error) << c.name;
  }
  // Only the provider is changed, while the protocol stays Gemini, and the request is empty, so
  // the error can come from the endpoint alone.
  auto other = gemini_endpoint();
  other.provider = EndpointProvider::OpenAi;
  EXPECT_EQ(gemini_codec(other, ModelTurnRequest{}).error(), gemini_provider_error);
}

TEST(GeminiResponse, DecodesTextCallsUsageAndNativeParts) {
  // The reply mixes edge cases. Only the first candidate is decoded, and its role "other" is
  // replaced by "model" in the kept message. The blank text adds nothing to the answer, the third
  // part yields both text and a call, and the last call has no id and a list as its args.
  const auto reply = json::parse(R"({
    "responseId": "resp-1",
    "candidates": [
      {"content": {"role": "other", "parts": [
        {"text": "Hel", "thought": true},
        {"text": " \n"},
        {"text": "lo", "functionCall": {"name": "read", "args": {"path": "/a"}, "id": "call-1"},
         "thoughtSignature": "sig"},
        {"functionCall": {"name": "list", "args": [1, 2]}}]}},
      {"content": {"parts": [{"text": "ignored"}]}}],
    "usageMetadata": {"promptTokenCount": 10, "cachedContentTokenCount": 4, "candidatesTokenCount": 3,
                      "thoughtsTokenCount": -1, "totalTokenCount": 1.5}})");
  auto decoded = gemini_response(reply);
  ASSERT_TRUE(decoded) << decoded.error();
  // The thought is reasoning, never part of the answer.
  EXPECT_EQ(decoded->text, "lo");
  EXPECT_EQ(decoded->response_id, "resp-1");
  EXPECT_EQ(decoded->reasoning_text, "Hel");
  ASSERT_EQ(decoded->tool_calls.size(), 2u);
  // The signature sits beside functionCall in the part, not inside it, and is attached to the call
  // from that same part. The next call has none and gets nullopt.
  EXPECT_EQ(decoded->tool_calls[0], (ModelToolCall{"read", "call-1", "sig", json{{"path", "/a"}}}));
  const std::string local_id = decoded->tool_calls[1].call_id.value_or("");
  EXPECT_TRUE(local_id.starts_with("gemini-local-call-")) << local_id;
  EXPECT_EQ(decoded->tool_calls[1], (ModelToolCall{"list", local_id, std::nullopt, json::array({1, 2})}));

  // The kept message holds all the original parts, including the thought and the blank text that
  // the answer leaves out. The one difference is the generated id, patched in here to build the
  // expectation.
  auto parts = reply["candidates"][0]["content"]["parts"];
  parts[3]["functionCall"]["id"] = local_id;
  EXPECT_EQ(decoded->message,
            Content(NativeContent{
                ModelMessageRole::Gemini, json{{"role", "model"}, {"parts", parts}}, {"call-1", local_id}}));
  ModelUsage usage;
  // One prompt count of 10 fills three input fields, and the cached count of 4 fills two.
  usage.input_tokens = usage.total_input_tokens = usage.itpm_input_tokens = 10;
  usage.cached_input_tokens = usage.cache_read_input_tokens = 4;
  usage.output_tokens = 3;
  // The thought count of -1 and the total of 1.5 are not non-negative integers, so both fields
  // stay unset. The total is not worked out from the other counts either.
  EXPECT_EQ(decoded->usage, usage);
}

TEST(GeminiResponse, EmptyRepliesUsageEdgesAndMissingNames) {
  // Missing or wrongly shaped containers, such as candidates or parts given as an object, count as
  // empty and not as failures. The last reply has only a negative token count, which leaves no
  // usage at all instead of a usage full of zeros.
  for (const char* text : {R"({})", R"({"candidates":[]})", R"({"candidates":{"a":1}})",
                           R"({"candidates":[{"content":{"parts":{"x":1}}}]})", R"({"candidates":[{}]})",
                           R"({"candidates":[{"content":{}}],"usageMetadata":{"promptTokenCount":-3}})"}) {
    auto decoded = gemini_response(json::parse(text));
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(decoded->text, std::nullopt) << text;
    EXPECT_TRUE(decoded->tool_calls.empty()) << text;
    EXPECT_EQ(decoded->usage, std::nullopt) << text;
    // Even an empty reply yields a native message, with a model role and an empty parts array.
    EXPECT_EQ(decoded->message,
              Content(NativeContent{ModelMessageRole::Gemini, json{{"role", "model"}, {"parts", json::array()}}, {}}));
  }
  // One valid count is enough for a usage to exist, and it is read even though the reply has no
  // candidates.
  auto only_total = gemini_response(json::parse(R"({"usageMetadata":{"totalTokenCount":12}})"));
  ModelUsage usage;
  usage.total_tokens = 12;
  EXPECT_EQ(only_total->usage, usage);

  // An absent name, a name that is not a string and a null call are all refused. The valid text
  // part before the call does not save the reply: the whole decode fails.
  for (const char* call : {R"({})", R"({"name":7})", R"(null)"}) {
    auto reply = json::parse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
    reply["candidates"][0]["content"]["parts"].push_back(json{{"functionCall", json::parse(call)}});
    auto decoded = gemini_response(reply);
    ASSERT_FALSE(decoded) << call;
    EXPECT_EQ(decoded.error(), "Gemini functionCall is missing a name.");
  }
}

// Identical calls in replies without a response id get ids of their own; the
// id is kept in the part, so re-decoding the kept parts finds it again.
TEST(GeminiResponse, LocalCallIdsAreFreshAndKeptInTheParts) {
  const auto reply = json::parse(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})");
  const auto first = gemini_response(reply);
  const auto again = gemini_response(reply);
  ASSERT_TRUE(first && again);
  // The reference points into first, which therefore has to stay alive and unmodified until the
  // last comparison.
  const auto& id = *first->tool_calls.at(0).call_id;
  EXPECT_TRUE(id.starts_with("gemini-local-call-"));
  // A call without args decodes to an empty object, not to null.
  EXPECT_EQ(first->tool_calls[0].arguments, json::object());
  EXPECT_NE(id, *again->tool_calls[0].call_id);

  // The kept items have the role and parts layout of a candidate's content, so they can be wrapped
  // and decoded as a new reply without conversion.
  auto kept = json{{"candidates", json::array({json{{"content", std::get<NativeContent>(first->message).items}}})}};
  EXPECT_EQ(*gemini_response(kept)->tool_calls[0].call_id, id);
}

TEST(GeminiResponse, ReplaysDecodedCallsWithTheirIds) {
  auto decoded = gemini_response(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[
      {"functionCall":{"name":"a","args":{"q":1}},"thoughtSignature":"sig"},
      {"functionCall":{"name":"b"}}]}}]})"));
  ASSERT_TRUE(decoded) << decoded.error();
  const auto id_a = *decoded->tool_calls[0].call_id;
  const auto id_b = *decoded->tool_calls[1].call_id;
  EXPECT_NE(id_a, id_b);

  ModelTurnRequest request;
  // The results are given in the opposite order to the calls. Decoding wrote an id into each part,
  // so encoding matches by id and keeps this order instead of sorting by position.
  request.messages = {user("go"), decoded->message, result(id_b, "b", "B"), result(id_a, "a", "A")};
  const auto body = encode(request);
  // The replayed part must still carry its signature along with the id added on decoding.
  EXPECT_EQ(body["contents"][1]["parts"][0], json::parse(R"({"functionCall":{"name":"a","args":{"q":1},"id":")" + id_a +
                                                         R"("},"thoughtSignature":"sig"})"));
  EXPECT_EQ(body["contents"][2]["parts"],
            json::parse(R"([{"functionResponse":{"name":"b","response":{"output":"B"},"id":")" + id_b +
                        R"("}},{"functionResponse":{"name":"a","response":{"output":"A"},"id":")" + id_a + R"("}}])"));
}

TEST(GeminiResponse, DecodesTheRecordedPlainReplies) {
  auto text = gemini_response(read_recording("google-text.json"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "There are **3** r's in strawberry.\n\nHere is the breakdown: st**r**awbe**rr**y.");
  EXPECT_EQ(text->response_id, "Un6LacrVMcjUxs0PmJfWoQc");
  EXPECT_TRUE(text->tool_calls.empty());
  EXPECT_EQ(text->usage->input_tokens, 9u);
  EXPECT_EQ(text->usage->output_tokens, 28u);
  EXPECT_EQ(text->usage->reasoning_tokens, 244u);
  // The recorded total includes the reasoning tokens: 9 + 28 + 244 = 281.
  EXPECT_EQ(text->usage->total_tokens, 281u);
  // A count that was not reported stays unset, which keeps it distinct from a reported zero.
  EXPECT_EQ(text->usage->cached_input_tokens, std::nullopt);
  const auto& parts = std::get<NativeContent>(text->message).items["parts"];
  // With no calls there is no id to insert, so the kept parts must equal the recorded ones
  // exactly.
  EXPECT_EQ(parts, read_recording("google-text.json")["candidates"][0]["content"]["parts"]);

  for (const char* name : {"google-tool-call.json", "google-tool-call-gemini3.json"}) {
    const auto reply = read_recording(name);
    auto decoded = gemini_response(reply);
    ASSERT_TRUE(decoded) << name << decoded.error();
    EXPECT_EQ(decoded->text, std::nullopt) << name;
    ASSERT_EQ(decoded->tool_calls.size(), 1u) << name;
    const auto& call = decoded->tool_calls[0];
    const auto& part = reply["candidates"][0]["content"]["parts"][0];
    EXPECT_EQ(call.name, "weather");
    EXPECT_EQ(call.arguments, json({{"location", "San Francisco"}}));
    EXPECT_EQ(call.thought_signature, part["thoughtSignature"].get<std::string>());
    EXPECT_TRUE(call.call_id.value_or("").starts_with("gemini-local-call-")) << name;
    const auto& native = std::get<NativeContent>(decoded->message);
    // The same generated id must appear in three places: the decoded call, the message's id list
    // and the functionCall inside the kept part. Replay depends on them agreeing.
    EXPECT_EQ(native.call_ids, std::vector<std::string>{*call.call_id});
    // The whole part cannot be compared with the recording because the id was added to it, so the
    // signature and the id are checked one by one.
    EXPECT_EQ(native.items["parts"][0]["thoughtSignature"], part["thoughtSignature"]);
    EXPECT_EQ(native.items["parts"][0]["functionCall"]["id"], *call.call_id);
    EXPECT_GT(decoded->usage->total_tokens.value_or(0), 0u);
  }

  // An error body has no candidates: it decodes to an empty turn.
  auto error_body = gemini_response(read_recording("google-429-retry-info.json"));
  // Success here means that gemini_response does not report service errors; a caller has to
  // recognize them by other means than a failed decode.
  ASSERT_TRUE(error_body);
  EXPECT_TRUE(error_body->tool_calls.empty());
}

}  // namespace
}  // namespace morvane::model::gemini_codec_test
