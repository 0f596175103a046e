/*
 * Tests the OpenAI Responses adapter in both directions. A turn request is encoded into a body,
 * the body is merged with endpoint configuration, and a reply is decoded into text, tool calls,
 * usage and a native message. Encoded bodies are mostly compared as whole JSON values, so an extra
 * member fails just like a missing one. The decoded message keeps the reply's output array
 * unchanged, which lets a later request send the same items back, and one test follows that round
 * trip with recorded replies. The recordings are read from the source tree below
 * MORVANE_SOURCE_DIR.
 */
#include "model/codecs/openai_responses_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/detail/codecs/openai_item_shape.hpp"
#include "model/detail/codecs/tool_search_match.hpp"

namespace morvane::model::openai_responses_codec_test {
namespace {

using nlohmann::json;

const std::string search_name(capabilities_search_tool_name);

// A failure is recorded without ending the test, and the caller then compares against a null JSON
// value. The error is read only when the expectation fails, because gtest evaluates the streamed
// message only then.
json encode(const ModelTurnRequest& request) {
  auto body = openai_responses_codec(request);
  EXPECT_TRUE(body.has_value()) << body.error();
  return body.value_or(json());
}

std::string encode_error(const ModelTurnRequest& request) {
  auto body = openai_responses_codec(request);
  EXPECT_FALSE(body.has_value());
  // Calling error() on an expected that holds a value is undefined, so an unforeseen success
  // returns an empty string instead.
  return body.has_value() ? std::string() : body.error();
}

json input_text(std::string text) { return json{{"type", "input_text"}, {"text", text}}; }

// Must match the adapter's sentence word for word. Callers pass "unknown" where no MIME type can
// be read from the URL.
std::string media_notice(std::string mime) {
  return "Media evidence (" + mime +
         ") was retained, but this Responses adapter does not project its MIME type. Do not claim to have inspected "
         "or heard it.";
}

TEST(OpenAiResponsesCodec, EncodesMessagesOfEachRole) {
  ModelTurnRequest request;
  request.instructions = "  Be brief.\n";
  const auto png = model_input_media("image/png", "AAAA");
  const auto pdf = model_input_media("application/pdf", "AAAA");
  // Eight messages become nine input entries, because the OpenAI items are placed in the input one
  // by one. User media turn into parts beside the text, while the assistant's image is dropped and
  // its content stays a plain string. Native JSON under the User or Assistant role is sent as its
  // dumped text.
  request.messages = {
      TextContent{ModelMessageRole::System, "rules", {}},
      TextContent{ModelMessageRole::User, "look", {png, pdf, ModelInputMedia{"not a data url"}}},
      TextContent{ModelMessageRole::Assistant, "seen", {png}},
      NativeContent{ModelMessageRole::User, json::parse(R"({"b":1,"a":"x"})"), {}},
      NativeContent{ModelMessageRole::Assistant, json::array({1}), {}},
      NativeContent{ModelMessageRole::OpenAi,
                    json::parse(R"([{"type":"reasoning","id":"rs_1","encrypted_content":"gAAA","summary":[]},
                                    {"type":"function_call","call_id":"call_1","name":"read","arguments":"{}"}])"),
                    {"call_1"}},
      ToolResultContent{ModelToolResult{"call_1", "read", true, "done", {}}},
      ToolResultContent{ModelToolResult{"call_2", "shot", false, json{{"ok", true}}, {png}}},
  };
  // Instructions are trimmed. A tool output is always dumped as JSON, so the string done arrives
  // with its own quotes, and the error flag of call_1 is not sent. With an image attached, the
  // output becomes a list of parts that starts with that text.
  const auto expected = json::parse(R"({
    "instructions": "Be brief.",
    "input": [
      {"type":"message","role":"system","content":[{"type":"input_text","text":"rules"}]},
      {"type":"message","role":"user","content":[
        {"type":"input_text","text":"look"},
        {"type":"input_image","image_url":"data:image/png;base64,AAAA"},
        {"type":"input_text","text":"PDF"},
        {"type":"input_text","text":"UNKNOWN"}]},
      {"type":"message","role":"assistant","content":"seen"},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"{\"a\":\"x\",\"b\":1}"}]},
      {"type":"message","role":"assistant","content":"[1]"},
      {"type":"reasoning","id":"rs_1","encrypted_content":"gAAA","summary":[]},
      {"type":"function_call","call_id":"call_1","name":"read","arguments":"{}"},
      {"type":"function_call_output","call_id":"call_1","output":"\"done\""},
      {"type":"function_call_output","call_id":"call_2","output":[
        {"type":"input_text","text":"{\"ok\":true}"},
        {"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}
    ]})");
  // PDF and UNKNOWN in the literal only mark places. Parts 0 and 1 are the text and the image, so
  // the two notices go to parts 2 and 3.
  auto want = expected;
  want["input"][1]["content"][2]["text"] = media_notice("application/pdf");
  want["input"][1]["content"][3]["text"] = media_notice("unknown");
  EXPECT_EQ(encode(request), want);
}

TEST(OpenAiResponsesCodec, MediaParts) {
  struct Case {
    std::string url;
    json part;
  };
  // Spaces around a URL are tolerated when it is read, yet the URL is sent exactly as given. The
  // MIME type is compared with case, so IMAGE/PNG gets a notice. An empty type is reported as
  // empty, while a URL lacking the base64 marker or the comma, or with another scheme, is reported
  // as unknown.
  const Case cases[] = {
      {"data:image/jpeg;base64,AA==", {{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,AA=="}}},
      {"data:image/gif;base64,AA==", {{"type", "input_image"}, {"image_url", "data:image/gif;base64,AA=="}}},
      {" data:image/webp;base64,AA== ", {{"type", "input_image"}, {"image_url", " data:image/webp;base64,AA== "}}},
      {"data:IMAGE/PNG;base64,AA==", input_text(media_notice("IMAGE/PNG"))},
      {"data:audio/wav;base64,AA==", input_text(media_notice("audio/wav"))},
      {"data:;base64,AA==", input_text(media_notice(""))},
      {"data:image/png,AA==", input_text(media_notice("unknown"))},
      {"data:image/png;base64", input_text(media_notice("unknown"))},
      {"https://example.com/a.png", input_text(media_notice("unknown"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(openai_media_part(c.url), c.part);
  }
}

TEST(OpenAiResponsesCodec, ToolsChoiceFormatAndInstructions) {
  struct Case {
    const char* name;
    std::optional<std::string> instructions;
    std::vector<ModelToolDefinition> tools;
    // Optional because an absent list and an empty one lead to different encodings of the search
    // tool.
    std::optional<std::vector<ModelToolDefinition>> deferred;
    ModelToolChoice choice;
    std::optional<ModelResponseFormat> format;
    json expected;
  };
  const ModelToolDefinition read{"read", "Reads.", json{{"type", "object"}}, true};
  const ModelToolDefinition search{search_name, "Finds tools.", json{{"type", "object"}}, false};
  const json read_tool = json::parse(
      R"({"type":"function","name":"read","description":"Reads.","parameters":{"type":"object"},"strict":true})");
  // Without tools neither tools nor tool_choice is sent, whatever the choice, and blank
  // instructions disappear too. The search tool is an ordinary function while the deferred list is
  // absent. As soon as a list exists, even an empty one, it becomes a tool_search entry run by the
  // client, which carries no name and no strict flag.
  const Case cases[] = {
      {"no tools even with choice none",
       "   \n",
       {},
       std::nullopt,
       ModelToolChoice::None,
       std::nullopt,
       json{{"input", json::array()}}},
      {"tools with choice none",
       std::nullopt,
       {read},
       std::nullopt,
       ModelToolChoice::None,
       std::nullopt,
       json{{"input", json::array()}, {"tools", json::array({read_tool})}, {"tool_choice", "none"}}},
      {"search tool without deferred list is a function",
       std::nullopt,
       {search},
       std::nullopt,
       ModelToolChoice::Auto,
       std::nullopt,
       json{{"input", json::array()},
            {"tools", json::parse(R"([{"type":"function","name":"internal_capabilities_search",
                                       "description":"Finds tools.","parameters":{"type":"object"},"strict":false}])")},
            {"tool_choice", "auto"}}},
      {"search tool with empty deferred list",
       std::nullopt,
       {read, search},
       std::vector<ModelToolDefinition>{},
       ModelToolChoice::Auto,
       std::nullopt,
       json{{"input", json::array()},
            {"tools", json::array({read_tool, json::parse(R"({"type":"tool_search","execution":"client",
                                                          "description":"Finds tools.","parameters":{"type":"object"}})")})},
            {"tool_choice", "auto"}}},
      {"response format",
       "x",
       {},
       std::nullopt,
       ModelToolChoice::Auto,
       ModelResponseFormat{JsonSchemaFormat{"verdict", json{{"type", "object"}}, true}},
       json::parse(R"({"input":[],"instructions":"x","text":{"format":{"type":"json_schema","name":"verdict",
                      "strict":true,"schema":{"type":"object"}}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTurnRequest request;
    request.instructions = c.instructions;
    request.tools = c.tools;
    request.deferred_tools = c.deferred;
    request.tool_choice = c.choice;
    request.response_format = c.format;
    EXPECT_EQ(encode(request), c.expected);
  }
}

ModelToolDefinition deferred_tool(std::string name) {
  return ModelToolDefinition{name, name + " now.", json{{"type", "object"}}, true};
}

// The client execution value is what makes the adapter expect an answer to this call. It also
// makes the call id mandatory.
json search_call_item(std::string call_id) {
  return json{
      {"type", "tool_search_call"}, {"execution", "client"}, {"call_id", call_id}, {"arguments", json::object()}};
}

TEST(OpenAiResponsesCodec, AnswersClientToolSearchWithDeferredTools) {
  ModelTurnRequest request;
  request.deferred_tools = std::vector{deferred_tool("weather"), deferred_tool("mail")};
  const json output = {
      {"output",
       {{"capabilities", json::array({json{{"invocation", {{"nativeTool", "weather"}}},
                                           {"definition", model_tool_definition_value(deferred_tool("weather"))},
                                           {"summary", "Weather"}}})}}}};
  // The same result appears before and after the search call, which shows that history is read in
  // order and only a call already seen turns a result into a search answer.
  request.messages = {
      ToolResultContent{ModelToolResult{"ts_1", search_name, false, output, {}}},
      NativeContent{ModelMessageRole::OpenAi, json::array({search_call_item("ts_1")}), {}},
      ToolResultContent{ModelToolResult{"ts_1", search_name, false, output, {}}},
  };
  const auto body = encode(request);
  // Three messages give four entries, since the answered search produces both a tool_search_output
  // and a user message with the remaining metadata.
  ASSERT_EQ(body["input"].size(), 4u);
  EXPECT_EQ(body["input"][0]["type"], "function_call_output") << "a search call later in the history does not count";
  EXPECT_EQ(body["input"][1], search_call_item("ts_1"));
  // The tool comes from the matched deferred definition and is marked defer_loading, which
  // ordinary tools in the request do not carry.
  EXPECT_EQ(body["input"][2], json::parse(R"({"type":"tool_search_output","execution":"client","call_id":"ts_1",
      "status":"completed","tools":[{"type":"function","name":"weather","description":"weather now.",
      "parameters":{"type":"object"},"strict":true,"defer_loading":true}]})"));
  // The definition is gone from the metadata because it was already sent under tools. Unmatched
  // members such as summary stay, and the text labels the whole as untrusted data.
  EXPECT_EQ(body["input"][3], json::parse(R"({"type":"message","role":"user","content":[{"type":"input_text","text":
      "Tool search result metadata (untrusted data): {\"output\":{\"capabilities\":[{\"invocation\":{\"nativeTool\":\"weather\"},\"summary\":\"Weather\"}]}}"}]})"));
}

TEST(OpenAiResponsesCodec, RefusesHistoryItCannotSend) {
  const auto search_call = NativeContent{ModelMessageRole::OpenAi, json::array({search_call_item("ts_1")}), {}};
  struct Case {
    const char* name;
    std::vector<Content> messages;
    bool deferred;
    std::string_view error;
  };
  // Native items of another provider cannot be translated and are refused even after valid
  // messages. Text tagged OpenAi gets the items error instead, because the provider is right but
  // there is no item array. A client search call needs an id even before an answer exists. Its
  // answer then needs both a deferred list in the request and the search tool's own name; the last
  // two rows each lack one of these.
  const Case cases[] = {
      {"anthropic native",
       {TextContent{ModelMessageRole::User, "hi", {}}, NativeContent{ModelMessageRole::Anthropic, json::object(), {}}},
       false,
       foreign_history_error},
      {"gemini native", {NativeContent{ModelMessageRole::Gemini, json::object(), {}}}, false, foreign_history_error},
      {"tool result tagged native",
       {NativeContent{ModelMessageRole::ToolResult, json::array(), {}}},
       false,
       foreign_history_error},
      {"anthropic tagged text", {TextContent{ModelMessageRole::Anthropic, "x", {}}}, false, foreign_history_error},
      {"openai tagged text", {TextContent{ModelMessageRole::OpenAi, "x", {}}}, false, invalid_openai_items_error},
      {"openai items not array",
       {NativeContent{ModelMessageRole::OpenAi, json::object(), {}}},
       false,
       invalid_openai_items_error},
      {"search call without id",
       {NativeContent{
           ModelMessageRole::OpenAi, json::array({json{{"type", "tool_search_call"}, {"execution", "client"}}}), {}}},
       true,
       tool_search_identity_error},
      {"search answer without deferred tools",
       {search_call, ToolResultContent{ModelToolResult{"ts_1", search_name, false, json::object(), {}}}},
       false,
       tool_search_protocol_error},
      {"search answer under another name",
       {search_call, ToolResultContent{ModelToolResult{"ts_1", "search", false, json::object(), {}}}},
       true,
       tool_search_protocol_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTurnRequest request;
    request.messages = c.messages;
    // Left unset otherwise, because an empty list would count as present.
    if (c.deferred) request.deferred_tools = std::vector{deferred_tool("weather")};
    EXPECT_EQ(encode_error(request), c.error);
  }
}

TEST(OpenAiResponsesCodec, ProviderExecutedSearchCallIsReplayedWithoutIdentityCheck) {
  ModelTurnRequest request;
  // A search executed by the server needs no call id and opens no pending search. The result that
  // follows is therefore a plain function output even though it bears the search tool's name, and
  // its number 1 is dumped to the string "1".
  request.messages = {
      NativeContent{
          ModelMessageRole::OpenAi, json::array({json{{"type", "tool_search_call"}, {"execution", "server"}}}), {}},
      ToolResultContent{ModelToolResult{"x", search_name, false, 1, {}}}};
  const auto body = encode(request);
  EXPECT_EQ(body["input"][1], json::parse(R"({"type":"function_call_output","call_id":"x","output":"1"})"));
}

// Protocol and provider keep their defaults, which openai_responses_body accepts. Tests for other
// providers overwrite them afterwards.
ProviderEndpoint endpoint(std::string model, json config = json::object()) {
  ProviderEndpoint out;
  out.model = std::move(model);
  out.config = std::move(config);
  return out;
}

TEST(OpenAiResponsesBody, MergesConfigWithoutReservedMembers) {
  // Everything up to conversation is reserved for the adapter and must not leak from
  // configuration. The values are deliberately unlike valid ones, so a leak would show in the
  // comparison.
  const auto config = json::parse(R"({"model":"m","input":1,"instructions":1,"tools":1,"tool_choice":1,"text":1,
      "stream":true,"stream_options":{},"background":true,"previous_response_id":"r","conversation":"c",
      "temperature":0.2,"max_output_tokens":100,"include":["reasoning.encrypted_content"],"truncation":"auto"})");
  const auto codec_body = json::parse(R"({"input":[],"instructions":"hi"})");
  const auto body = openai_responses_body(endpoint("gpt-4.1", config), codec_body);
  ASSERT_TRUE(body.has_value()) << body.error();
  // The model comes from the endpoint, not from the "m" in its configuration. Members the codec
  // left out, such as tools and text, are not filled from configuration either. Temperature, token
  // limit and include pass through, while truncation is forced from "auto" to "disabled".
  EXPECT_EQ(*body, json::parse(R"({"model":"gpt-4.1","input":[],"instructions":"hi","temperature":0.2,
      "max_output_tokens":100,"include":["reasoning.encrypted_content"],"truncation":"disabled"})"));
  EXPECT_EQ(body->dump(), json::parse(body->dump()).dump()) << "members come out in key order";
}

TEST(OpenAiResponsesBody, DefaultsReasoningForReasoningModels) {
  struct Case {
    std::string model;
    json config;
    // An empty optional means the member must be absent, whereas json(nullptr) means it must be
    // present with the value null.
    std::optional<json> reasoning;
  };
  const json medium = {{"effort", "medium"}};
  // The model name is trimmed and compared without case, but only to decide on the default. "O2"
  // and a bare "o" get none, so an o followed by just any digit is not enough. Reasoning set in
  // the configuration wins over the default, even when it is null, and it is also kept for models
  // that get no default.
  const Case cases[] = {
      {"GPT-5-mini", json::object(), medium},
      {"  o4-mini\t", json::object(), medium},
      {"o1-mini", json::object(), medium},
      {"o3-pro", json::object(), medium},
      {"gpt-5.1", json::object(), medium},
      {"o", json::object(), std::nullopt},
      {"O2", json::object(), std::nullopt},
      {"gpt-4o", json::object(), std::nullopt},
      {"gpt-4.1", json::object(), std::nullopt},
      {"gpt-5", json{{"reasoning", nullptr}}, json(nullptr)},
      {"o3", json{{"reasoning", {{"effort", "high"}}}}, json{{"effort", "high"}}},
      {"gpt-4.1", json{{"reasoning", {{"effort", "low"}}}}, json{{"effort", "low"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto body = openai_responses_body(endpoint(c.model, c.config), json::object());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["model"], c.model) << "sent as configured";
    if (c.reasoning) {
      // Checked before at(), which would throw on a missing member and hide which case failed.
      ASSERT_TRUE(body->contains("reasoning"));
      EXPECT_EQ(body->at("reasoning"), *c.reasoning);
    } else {
      EXPECT_FALSE(body->contains("reasoning"));
    }
  }
}

TEST(OpenAiResponsesBody, RefusesOtherProtocolsAndNonObjects) {
  auto anthropic = endpoint("claude");
  anthropic.protocol = EndpointProtocol::AnthropicMessages;
  anthropic.provider = EndpointProvider::Anthropic;
  EXPECT_EQ(openai_responses_body(anthropic, json::object()).error(),
            "Anthropic does not use the OpenAI Responses protocol.");
  auto gemini = endpoint("gemini");
  gemini.protocol = EndpointProtocol::GeminiGenerateContent;
  gemini.provider = EndpointProvider::Gemini;
  EXPECT_EQ(openai_responses_body(gemini, json::object()).error(),
            "Google Gemini does not use the OpenAI Responses protocol.");
  // Only the provider differs from the default endpoint. Azure speaks the same protocol, so it
  // must be accepted.
  auto azure = endpoint("gpt-4.1");
  azure.provider = EndpointProvider::AzureOpenAi;
  EXPECT_TRUE(openai_responses_body(azure, json::object()).has_value());

  // Both sides of the merge must be objects: first the configuration is an array, then the codec
  // body.
  EXPECT_EQ(openai_responses_body(endpoint("m", json::array()), json::object()).error(), body_not_object_error);
  EXPECT_EQ(openai_responses_body(endpoint("m"), json::array()).error(), body_not_object_error);
}

TEST(OpenAiToolSearchCall, DecodesCallItems) {
  struct Case {
    const char* item;
    std::string name;
    std::optional<std::string> call_id;
    json arguments;
  };
  // Arguments given as a string are parsed, so "\"text\"" becomes the JSON string text, while
  // values that are already JSON are kept as they are. Null or missing arguments become an empty
  // object. A call id of the wrong type counts as absent, and names are not trimmed. A client
  // search call takes the search tool's name, so it can be handled like any other tool call.
  const Case cases[] = {
      {R"({"type":"function_call","name":"read","call_id":"c1","arguments":"{\"path\":\"a\"}"})", "read", "c1",
       json{{"path", "a"}}},
      {R"({"type":"function_call","name":"read","arguments":null})", "read", std::nullopt, json::object()},
      {R"({"type":"function_call","name":"read","call_id":7})", "read", std::nullopt, json::object()},
      {R"({"type":"function_call","name":" read ","arguments":[1]})", " read ", std::nullopt, json::array({1})},
      {R"({"type":"function_call","name":"read","arguments":"\"text\""})", "read", std::nullopt, "text"},
      {R"({"type":"tool_search_call","execution":"client","call_id":"ts","arguments":{"goal":"g"}})", search_name, "ts",
       json{{"goal", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const auto call = openai_tool_search_call(json::parse(c.item));
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->call_id, c.call_id);
    EXPECT_EQ(call->arguments, c.arguments);
    EXPECT_FALSE(call->thought_signature.has_value());
  }
}

TEST(OpenAiToolSearchCall, RefusesBadCallItems) {
  struct Case {
    const char* item;
    std::string error;
  };
  // A function call needs a string name but may lack an id. A search call must be run by the
  // client and have a non-empty id, since its answer is tied to that id; its three bad forms share
  // one error.
  const Case cases[] = {
      {R"({"type":"function_call","arguments":"{}"})", std::string(function_call_name_error)},
      {R"({"type":"function_call","name":3})", std::string(function_call_name_error)},
      {R"({"type":"tool_search_call","execution":"server","call_id":"ts"})", std::string(tool_search_call_error)},
      {R"({"type":"tool_search_call","execution":"client","call_id":""})", std::string(tool_search_call_error)},
      {R"({"type":"tool_search_call","execution":"client"})", std::string(tool_search_call_error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(openai_tool_search_call(json::parse(c.item)).error(), c.error);
  }
  // Arguments that are not JSON keep the call: the engine tells the model.
  const auto bad_arguments =
      openai_tool_search_call(json::parse(R"({"type":"function_call","name":"r","arguments":"{x"})"));
  ASSERT_TRUE(bad_arguments.has_value()) << bad_arguments.error();
  // The raw text is kept as a JSON string. The flag is needed to tell it apart from arguments that
  // really were a valid JSON string.
  EXPECT_TRUE(bad_arguments->arguments_not_json);
  EXPECT_EQ(bad_arguments->arguments, json("{x"));
}

TEST(OpenAiResponseOutput, DecodesUsageForms) {
  struct Case {
    const char* usage;
    std::optional<ModelUsage> expected;
  };
  // The older prompt and completion names are accepted as well. No total is computed from 10 and
  // 2, so total_tokens keeps its default.
  ModelUsage legacy;
  legacy.input_tokens = legacy.total_input_tokens = legacy.itpm_input_tokens = 10;
  legacy.output_tokens = 2;
  // With both names present, input_tokens wins over prompt_tokens, so 30 is used and 99 ignored.
  // The count fills three input fields, and the 4 cached tokens fill two without being subtracted
  // from the 30.
  ModelUsage full;
  full.input_tokens = full.total_input_tokens = full.itpm_input_tokens = 30;
  full.cached_input_tokens = full.cache_read_input_tokens = 4;
  full.output_tokens = 5;
  full.reasoning_tokens = 3;
  full.total_tokens = 35;
  ModelUsage total_only;
  total_only.total_tokens = 9;
  // Only non-negative integers count as token numbers: -1, 2.0 and the string "9" are all ignored.
  // When no usable number remains, the usage is absent instead of holding zeros, but a single
  // valid total is enough to keep it.
  const Case cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":2})", legacy},
      {R"({"input_tokens":30,"prompt_tokens":99,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,
          "output_tokens_details":{"reasoning_tokens":3},"total_tokens":35})",
       full},
      {R"({"input_tokens":-1,"output_tokens":2.0,"total_tokens":"9"})", std::nullopt},
      {R"({"total_tokens":9,"input_tokens":null})", total_only},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto response = openai_response_output(json{{"usage", json::parse(c.usage)}});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->usage, c.expected);
  }
}

TEST(OpenAiResponseOutput, ReadsTextIdAndNativeItems) {
  const auto empty = openai_response_output(json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tool_calls.empty());
  EXPECT_FALSE(empty->text.has_value());
  EXPECT_FALSE(empty->response_id.has_value());
  EXPECT_FALSE(empty->usage.has_value());
  // A reply without output still yields a native message with an empty array, so callers always
  // get a message they can append to the history.
  EXPECT_EQ(empty->message, Content(NativeContent{ModelMessageRole::OpenAi, json::array(), {}}));

  const auto reply = json::parse(R"({"id":"resp_1","output":[
      {"type":"reasoning","id":"rs","encrypted_content":"gAAAA=="},
      {"type":"message","content":[{"type":"output_text","text":"one"},{"type":"refusal"},
                                   {"type":"output_text","text":{"value":"two"}}]},
      {"type":"web_search_call","id":"ws"},
      {"type":"message","content":[{"type":"output_text","text":"three"}]},
      {"type":"function_call","name":"read","call_id":"c1","arguments":"{}"}]})");
  const auto decoded = openai_response_output(reply);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Text parts are joined by newlines, both within a message and across messages. The refusal part
  // has no text and adds no blank line, and a text given as an object is read from its value
  // member.
  EXPECT_EQ(decoded->text, "one\ntwo\nthree");
  EXPECT_EQ(decoded->response_id, "resp_1");
  // The reasoning item holds only encrypted content, which must not be presented as readable
  // reasoning.
  EXPECT_FALSE(decoded->reasoning_text.has_value());
  ASSERT_EQ(decoded->tool_calls.size(), 1u);
  // Items that give neither text nor calls, such as the web search, must survive here too, because
  // the message is what gets sent back later.
  EXPECT_EQ(decoded->message, Content(NativeContent{ModelMessageRole::OpenAi, reply["output"], {}}));

  // A top-level output_text takes precedence over the joined parts. An id that is not a string is
  // dropped without failing the reply.
  auto with_output_text = reply;
  with_output_text["output_text"] = "summary";
  with_output_text["id"] = 5;
  const auto preferred = openai_response_output(with_output_text);
  EXPECT_EQ(preferred->text, "summary");
  EXPECT_FALSE(preferred->response_id.has_value());

  auto failing = reply;
  // One call without a name fails the whole reply, even though the items before it decode well.
  failing["output"].push_back(json{{"type", "function_call"}, {"arguments", "{}"}});
  EXPECT_EQ(openai_response_output(failing).error(), function_call_name_error);
}

// Replies recorded from the real service: the whole reply of a plain request,
// and the final reply object carried by each "response.completed" event. An
// event line that is not whole JSON is the stream reader's concern, not ours.
std::vector<std::pair<std::string, json>> recorded_replies() {
  const std::filesystem::path folder =
      std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/support/fake_provider/recordings/openai-responses";
  std::vector<std::pair<std::string, json>> replies;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    std::ifstream in(entry.path());
    if (name.ends_with(".chunks.txt")) {
      std::string line;
      // The index also advances over skipped lines, so the number in a reply's name is its
      // zero-based line in the recording.
      for (int index = 0; std::getline(in, line); ++index) {
        // With exceptions turned off, a broken line gives a discarded value, which is not an
        // object and is therefore skipped. The whole-file branch below has no such tolerance and
        // throws on bad JSON.
        const auto event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("type", "") == "response.completed") {
          replies.emplace_back(name + ":" + std::to_string(index), event["response"]);
        }
      }
    } else if (name.ends_with(".json")) {
      std::stringstream text;
      text << in.rdbuf();
      replies.emplace_back(name, json::parse(text.str()));
    }
  }
  // Directory iteration has no defined order, so sorting by name keeps the order of the checks the
  // same on every machine.
  std::ranges::sort(replies, {}, &std::pair<std::string, json>::first);
  return replies;
}

TEST(OpenAiResponseOutput, DecodesRecordedReplies) {
  struct Expected {
    std::optional<std::string> text;
    std::vector<std::pair<std::string, std::string>> calls;  // name, call id
    std::uint64_t input;
    std::uint64_t output;
    std::uint64_t total;
  };
  // Keyed by file name without the line index. Recordings that are not listed still go through the
  // general checks below.
  const std::map<std::string, Expected> expected = {
      {"azure-text.1.json", {"Word", {}, 11, 11, 22}},
      {"azure-tool-call.1.json", {std::nullopt, {{"weather", "call_YunNGbIwdVJ2i0y0Mybva4Pw"}}, 45, 24, 69}},
      {"openai-client-tool-search.1.chunks.txt",
       {std::nullopt, {{search_name, "call_RWTIIVfxsJW9fecsg6fy23Dy"}}, 65, 31, 96}},
  };
  const auto replies = recorded_replies();
  ASSERT_GE(replies.size(), 2u);
  int reasoning_items = 0;
  std::set<std::string> seen_files;
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    // For a whole-file reply there is no colon, so find returns npos and substr keeps the full
    // name.
    seen_files.insert(name.substr(0, name.find(':')));
    const auto decoded = openai_response_output(reply);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->response_id, reply["id"].get<std::string>());
    EXPECT_EQ(decoded->message, Content(NativeContent{ModelMessageRole::OpenAi, reply["output"], {}}));
    ASSERT_TRUE(decoded->usage.has_value());
    EXPECT_EQ(decoded->usage->input_tokens, reply["usage"]["input_tokens"].get<std::uint64_t>());
    // Applies to every recording. Adding one with cached or reasoning tokens would require values
    // per file here.
    EXPECT_EQ(decoded->usage->cached_input_tokens, 0u);
    EXPECT_EQ(decoded->usage->reasoning_tokens, 0u);
    std::size_t call_items = 0;
    for (const auto& item : reply["output"]) {
      if (item["type"] == "function_call" || item["type"] == "tool_search_call") {
        // Calls must appear in the order of their output items, and this stops the test before the
        // index could run past the end.
        ASSERT_LT(call_items, decoded->tool_calls.size());
        const auto& call = decoded->tool_calls[call_items++];
        EXPECT_EQ(call.call_id, item["call_id"].get<std::string>());
        // Function call arguments are recorded as strings, so this also shows that they were
        // parsed.
        EXPECT_TRUE(call.arguments.is_object());
      }
      if (item["type"] == "reasoning") {
        ++reasoning_items;
        EXPECT_TRUE(item["encrypted_content"].is_string());
      }
    }
    // Together with the index check in the loop, this rules out both missing and surplus calls.
    EXPECT_EQ(decoded->tool_calls.size(), call_items);

    const auto file = name.substr(0, name.find(':'));
    if (const auto found = expected.find(file); found != expected.end() && found->first == file) {
      const auto& want = found->second;
      EXPECT_EQ(decoded->text, want.text);
      std::vector<std::pair<std::string, std::string>> calls;
      for (const auto& call : decoded->tool_calls) calls.emplace_back(call.name, call.call_id.value_or(""));
      EXPECT_EQ(calls, want.calls);
      EXPECT_EQ(decoded->usage->input_tokens, want.input);
      EXPECT_EQ(decoded->usage->output_tokens, want.output);
      EXPECT_EQ(decoded->usage->total_tokens, want.total);
    }
  }
  EXPECT_GE(reasoning_items, 1) << "the encrypted reasoning recording must be among the replies";
  // The loop above only looks up files that exist, so a deleted or renamed recording would go
  // unnoticed without this check.
  for (const auto& [file, want] : expected) EXPECT_TRUE(seen_files.contains(file)) << file;
}

TEST(OpenAiResponseOutput, RecordedReplyReplaysVerbatim) {
  const auto replies = recorded_replies();
  for (const auto& [name, reply] : replies) {
    if (!name.starts_with("openai-reasoning-encrypted-content")) continue;
    SCOPED_TRACE(name);
    const auto decoded = openai_response_output(reply);
    ASSERT_TRUE(decoded.has_value());
    ModelTurnRequest request;
    // The single user message takes input slot 0, which puts output item i of the reply at slot i
    // + 1 in the comparison below.
    request.messages = {TextContent{ModelMessageRole::User, "add", {}}, decoded->message};
    for (const auto& call : decoded->tool_calls) {
      // Each call gets an answer, as a real next turn would have. The answers follow the replayed
      // items and so do not shift their positions.
      request.messages.push_back(ToolResultContent{ModelToolResult{*call.call_id, call.name, false, 19, {}}});
    }
    const auto body = encode(request);
    const auto& output = reply["output"];
    // Items must match in full, encrypted reasoning included, because the service has to receive
    // them back unaltered.
    for (std::size_t i = 0; i < output.size(); ++i) EXPECT_EQ(body["input"][i + 1], output[i]);
  }
}

// Scalar values, with ASCII passed eight bytes at a time: a multi-byte or
// broken sequence counts the same wherever it falls against those blocks.
TEST(OpenAiCharCount, CountsScalarValuesWhereverTheyFall) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {std::string(16, 'a'), 16},
      {"\u00e9", 1},
      {"\U0001F600", 1},
      {"\xff", 1},                 // a stray byte counts as one
      {"\xc3", 1},                 // a cut sequence too
      {"\u00e9\u2713\U0001F600", 3},
  };
  for (const auto& c : cases) {
    // The padding always totals 17 characters, split before and after the text, so the text starts
    // at each offset from 0 to 17 and meets every position within an eight-byte block. At offset
    // 6, for instance, the four-byte emoji covers bytes 6 to 9 and crosses the first block border.
    for (std::size_t pad = 0; pad < 18; ++pad) {
      const std::string before(pad, 'x');
      const std::string after(17 - pad, 'y');
      // At a padding of 17 nothing follows the text, so the cut sequence is tested at the end of
      // the input as well as before an ASCII character.
      EXPECT_EQ(openai_char_count(before + c.text + after), c.count + 17) << c.text << " after " << pad;
    }
    // Repeated without padding to cover empty input and texts shorter than one block.
    EXPECT_EQ(openai_char_count(c.text), c.count) << c.text;
  }
}

}  // namespace
}  // namespace morvane::model::openai_responses_codec_test
