/*
 * Pins the JSON form of model turn requests and the records inside them, in both directions. A
 * fully populated request is written, compared byte for byte, read back and written again, so a
 * change in key order, null handling or field spelling shows up at once. Further tests feed
 * hand-written JSON to the readers to fix which members may be absent, which are required and the
 * exact error text with its position. The last tests cover tool definitions and the in-memory
 * response record.
 */
#include "model/records/model_turn_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/records/model_turn_response.hpp"
#include "utils/json/codec.hpp"

namespace morvane::model {
namespace {

// Fills every optional member of the request and uses each message kind, so the written form has
// no null standing in for an unset member. The null parameters of the "find" tool are a real JSON
// value and must be written as such.
ModelTurnRequest full_request() {
  ModelTurnRequest request;
  request.instructions = "Be brief.";
  // The two native messages differ on purpose: one holds an array of items with a call id, the
  // other a single object with no call ids. Items therefore have to be carried as arbitrary JSON.
  request.messages = {
      TextContent{ModelMessageRole::User, "hi \"there\"\n", {model_input_media("image/png", "AAAA")}},
      NativeContent{ModelMessageRole::OpenAi, nlohmann::json::array({{{"type", "message"}, {"id", "m1"}}}), {"c1"}},
      NativeContent{ModelMessageRole::Anthropic, {{"role", "assistant"}, {"content", nlohmann::json::array()}}, {}},
      ToolResultContent{ModelToolResult{"c1", "read", false, nlohmann::json{{"b", 1}, {"a", 2}}, {}}},
  };
  request.tools = {ModelToolDefinition{"read", "Reads.", {{"type", "object"}}, true}};
  request.deferred_tools = std::vector<ModelToolDefinition>{ModelToolDefinition{"find", "Finds.", nullptr, false}};
  request.tool_choice = ModelToolChoice::None;
  request.response_format = ModelResponseFormat{JsonSchemaFormat{"verdict", {{"type", "object"}}, true}};
  return request;
}

TEST(ModelTurnRequestRecord, WritesTheStoredFormAndReadsItBack) {
  const ModelTurnRequest request = full_request();
  const std::string text = model_turn_request_to_json(request);
  // Record members appear in a fixed order, whereas free-form JSON comes out with sorted keys,
  // because nlohmann::json keeps its objects sorted: the output built as b, a is written as a, b.
  // Empty call_ids are left out altogether, but an empty media list of a tool result is written as
  // [].
  EXPECT_EQ(
      text,
      R"({"instructions":"Be brief.","messages":[)"
      R"({"kind":"text","role":"User","content":"hi \"there\"\n","media":[{"data_url":"data:image/png;base64,AAAA"}]},)"
      R"({"kind":"native","provider":"OpenAi","items":[{"id":"m1","type":"message"}],"call_ids":["c1"]},)"
      R"({"kind":"native","provider":"Anthropic","items":{"content":[],"role":"assistant"}},)"
      R"({"kind":"tool_result","result":{"callId":"c1","name":"read","isError":false,"output":{"a":2,"b":1},"media":[]}}],)"
      R"("tools":[{"name":"read","description":"Reads.","parameters":{"type":"object"},"strict":true}],)"
      R"("deferred_tools":[{"name":"find","description":"Finds.","parameters":null,"strict":false}],)"
      R"("tool_choice":"None",)"
      R"("response_format":{"JsonSchema":{"name":"verdict","schema":{"type":"object"},"strict":true}}})");
  // Whitespace after the document is accepted; other trailing characters are refused, as the
  // refusal table below shows.
  auto back = model_turn_request_from_json(text + " \n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, request);
  EXPECT_EQ(model_turn_request_to_json(*back), text);
}

TEST(ModelTurnRequestRecord, AbsentOptionalsAreNullAndReadBack) {
  ModelTurnRequest bare;
  bare.tool_choice = ModelToolChoice::Auto;
  const std::string text = model_turn_request_to_json(bare);
  EXPECT_EQ(text, R"({"instructions":null,"messages":[],"tools":[],"deferred_tools":null,"tool_choice":"Auto",)"
                  R"("response_format":null})");
  // Leaving out instructions, deferred_tools and response_format reads the same as writing them as
  // null, and the unknown member "x" is skipped together with its nested object.
  auto short_form = model_turn_request_from_json(R"({"messages":[],"tools":[],"tool_choice":"Auto","x":{"y":1}})");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(*short_form, bare);
}

// Positions tell at which point a reader gives up. A missing member is reported at the closing
// brace of the object that lacks it, so the text message without media fails at column 56, inside
// the messages array. A bad variant or repeated key is reported at the closing quote of that
// string: "auto" ends at column 46. Variant names are case-sensitive, in "auto" as in "Text".
TEST(ModelTurnRequestRecord, RefusalsWithTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"messages":[],"tools":[]})", "missing field `tool_choice` at line 1 column 26"},
      {R"({"messages":[],"tools":[],"tool_choice":"auto"})",
       "unknown variant `auto`, expected `Auto` or `None` at line 1 column 46"},
      {R"({"messages":[],"messages":[],"tools":[],"tool_choice":"Auto"})",
       "duplicate field `messages` at line 1 column 25"},
      {R"({"messages":[],"tools":[],"tool_choice":"Auto"} x)", "trailing characters at line 1 column 49"},
      {R"({"tools":[],"tool_choice":"Auto"})", "missing field `messages` at line 1 column 33"},
      {R"({"messages":[],"tools":[],"tool_choice":"Auto","response_format":"JsonSchema"})",
       "invalid type: string \"JsonSchema\", expected struct variant at line 1 column 77"},
      {R"({"messages":[],"tools":[],"tool_choice":"Auto","response_format":{"Other":{}}})",
       "unknown variant `Other`, expected `JsonSchema` at line 1 column 73"},
      {R"({"messages":[{"kind":"Text","role":"User","content":"a","media":[]}],"tools":[],"tool_choice":"Auto"})",
       "unknown variant `Text`, expected one of `text`, `native`, `tool_result` at line 1 column 27"},
      {R"({"messages":[{"kind":"text","role":"User","content":"a"}],"tools":[],"tool_choice":"Auto"})",
       "missing field `media` at line 1 column 56"},
  };
  for (const auto& [text, want] : cases) {
    auto got = model_turn_request_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

TEST(ModelTurnRequestRecord, ResponseFormatAndToolResultForms) {
  // Members are matched by name, so their order is free, and the unknown "extra" is ignored.
  auto format = json::from_json_text<ModelResponseFormat>(
      R"({"JsonSchema":{"strict":false,"schema":{"type":"string"},"name":"n","extra":1}})");
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(format->json_schema.name, "n");
  EXPECT_FALSE(format->json_schema.strict);

  // A tool result may omit media, which reads as an empty list and is written back as []. This is
  // looser than a text message, where missing media is an error. A null output is a valid value,
  // but leaving output out is refused.
  auto no_media = json::from_json_text<ModelToolResult>(R"({"callId":"c","name":"t","isError":true,"output":null})");
  ASSERT_TRUE(no_media) << no_media.error();
  EXPECT_TRUE(no_media->output.is_null());
  EXPECT_TRUE(no_media->media.empty());
  EXPECT_EQ(model_tool_result_to_json(*no_media),
            R"({"callId":"c","name":"t","isError":true,"output":null,"media":[]})");

  auto no_output = json::from_json_text<ModelToolResult>(R"({"callId":"c","name":"t","isError":true})");
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error(), "missing field `output` at line 1 column 40");

  // The array form takes callId, name, isError and output by position; the media element at the
  // end may be omitted here too.
  auto array_form = json::from_json_text<ModelToolResult>(R"(["c","t",false,"done"])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->output, "done");

  // This reader starts from an already parsed value, so there is no source text to point into and
  // its error carries no line or column.
  auto media_array = json::from_json_value<ModelInputMedia>(nlohmann::json::array({"data:a;base64,"}));
  ASSERT_TRUE(media_array) << media_array.error();
  EXPECT_EQ(media_array->data_url, "data:a;base64,");
  auto empty_media_array = json::from_json_value<ModelInputMedia>(nlohmann::json::array());
  ASSERT_FALSE(empty_media_array);
  EXPECT_EQ(empty_media_array.error(), "invalid length 0, expected struct ModelInputMedia with 1 element");
}

TEST(ModelToolDefinitionRecord, ValueHasTheFourKeys) {
  const ModelToolDefinition definition{"read", "Reads.", {{"type", "object"}}, true};
  // Object comparison ignores key order, so this checks content alone; the text comparison after
  // it also fixes the order name, description, parameters, strict.
  EXPECT_EQ(model_tool_definition_value(definition),
            (nlohmann::json{
                {"name", "read"}, {"description", "Reads."}, {"parameters", {{"type", "object"}}}, {"strict", true}}));
  EXPECT_EQ(model_tool_definition_to_json(definition),
            R"({"name":"read","description":"Reads.","parameters":{"type":"object"},"strict":true})");
}

// A counter reported as zero must stay distinct from one that was not reported: setting
// output_tokens to 0 gives it a value while input_tokens remains empty.
TEST(ModelTurnResponseRecord, UsageCountersStayAbsentUntilReported) {
  ModelTurnResponse response{std::nullopt, {},
                             std::nullopt, std::nullopt,
                             std::nullopt, NativeContent{ModelMessageRole::Gemini, nlohmann::json::object(), {}}};
  EXPECT_FALSE(response.usage);
  ModelUsage usage;
  usage.output_tokens = 0;
  EXPECT_FALSE(usage.input_tokens);
  EXPECT_EQ(usage.output_tokens, 0u);
  EXPECT_EQ(std::get<NativeContent>(response.message).provider, ModelMessageRole::Gemini);
}

}  // namespace
}  // namespace morvane::model
