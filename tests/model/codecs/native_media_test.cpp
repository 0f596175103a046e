/*
 * Exercises the walk over media held in provider-native message JSON, together with the counting,
 * checking, snapshot and rendering functions that accept the same messages. Most tests build a
 * message from literal JSON, then compare the MIME types visited, the error returned or the JSON
 * left behind. The walk gives its action a mutable reference to the data value, so one traversal
 * can serve both readers and rewriters. The closing tests cover tool search matching, where
 * capabilities in a tool result are paired with the request's deferred tools and the matched
 * definitions are taken out of the output.
 */
#include "model/codecs/native_media.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/codecs/media_ref.hpp"
#include "model/codecs/rendered_content.hpp"
#include "model/detail/codecs/tool_search_match.hpp"
#include "utils/sha256.hpp"

namespace morvane::model::native_media_test {
namespace {

using nlohmann::json;

// "hello" in base64.
constexpr const char* hello_b64 = "aGVsbG8=";

// The third member of NativeContent stays empty, as no test here depends on it.
Content native(ModelMessageRole provider, json items) { return NativeContent{provider, std::move(items), {}}; }

struct Seen {
  std::string mime;
  json data;
};

// Takes the message by value because the walk needs mutable access, and copies each MIME type out
// of its string_view so the entries outlive the callback. The action always succeeds, so an error
// from here comes from the walk itself refusing the container or an item.
std::expected<std::vector<Seen>, std::string> walk(Content content) {
  std::vector<Seen> seen;
  auto done =
      for_each_native_media(content, [&seen](std::string_view mime, json& data) -> std::expected<void, std::string> {
        seen.push_back({std::string(mime), data});
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return seen;
}

TEST(ModelToolResultValue, RendersEachKindAsPromptText) {
  // Text comes back byte for byte, with its spaces and newline, and the attached image leaves no
  // trace in it.
  EXPECT_EQ(
      model_tool_result_value(TextContent{ModelMessageRole::User, "  hi\n", {model_input_media("image/png", "AA==")}}),
      "  hi\n");
  // JSON is dumped compactly with sorted keys, which is why "a" comes out before "z". Prompt text
  // therefore does not depend on the order in which members arrived.
  EXPECT_EQ(model_tool_result_value(native(ModelMessageRole::OpenAi, json::parse(R"([{"z": 1, "a": [true, null]}])"))),
            R"([{"a":[true,null],"z":1}])");
  const Content tool = ToolResultContent{
      ModelToolResult{"c1", "read", true, json{{"b", "x"}, {"a", 1.5}}, {model_input_media("image/png", "AA==")}}};
  // The tool result is rendered as one object with the call id, error flag, name and output. Its
  // image is left out, so callers that need the media must take it from the content.
  EXPECT_EQ(model_tool_result_value(tool),
            R"({"callId":"c1","isError":true,"name":"read","output":{"a":1.5,"b":"x"}})");
}

TEST(NativeMediaWalk, FindsMediaByProvider) {
  struct Case {
    const char* name;
    ModelMessageRole provider;
    const char* items;
    // Listed in visit order, since the vectors are compared element by element.
    std::vector<std::string> mimes;
  };
  // Of the nine OpenAI entries five are visited: a null or absent result, a message item and the
  // bare 7 are passed over without an error. The "gif" format and a missing format both fall back
  // to application/octet-stream. In the Anthropic case the url source is skipped, and the numeric
  // media_type 3 takes the same fallback. A Gemini part with both spellings yields two visits,
  // inlineData before inline_data.
  const Case cases[] = {
      {"openai formats and null result",
       ModelMessageRole::OpenAi,
       R"([{"type":"image_generation_call","output_format":"webp","result":"A"},
           {"type":"image_generation_call","output_format":"png","result":"B"},
           {"type":"image_generation_call","output_format":"jpeg","result":"C"},
           {"type":"image_generation_call","output_format":"gif","result":"D"},
           {"type":"image_generation_call","result":"E"},
           {"type":"image_generation_call","output_format":"png","result":null},
           {"type":"image_generation_call","output_format":"png"},
           {"type":"message","result":"F"}, 7])",
       {"image/webp", "image/png", "image/jpeg", "application/octet-stream", "application/octet-stream"}},
      {"anthropic image and document",
       ModelMessageRole::Anthropic,
       R"({"role":"assistant","content":[
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"A"}},
           {"type":"document","source":{"type":"url","url":"https://x"}},
           {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"B"}},
           {"type":"image","source":{"type":"base64","media_type":3,"data":"C"}},
           {"type":"text","text":"t"}]})",
       {"image/png", "application/pdf", "application/octet-stream"}},
      {"gemini both spellings in one part",
       ModelMessageRole::Gemini,
       R"({"role":"model","parts":[
           {"text":"t"},
           {"inlineData":{"mimeType":"image/png","data":"A"},"inline_data":{"mime_type":"audio/wav","data":"B"}},
           {"inline_data":{"data":"C"}}]})",
       {"image/png", "audio/wav", "application/octet-stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = walk(native(c.provider, json::parse(c.items)));
    ASSERT_TRUE(seen.has_value()) << seen.error();
    std::vector<std::string> mimes;
    for (const auto& s : *seen) mimes.push_back(s.mime);
    EXPECT_EQ(mimes, c.mimes);
  }
}

TEST(NativeMediaWalk, RefusesBadContainersAndMissingData) {
  struct Case {
    const char* name;
    Content content;
    std::string error;
  };
  const std::string container = std::string(invalid_native_container_error);
  // The first five rows have a role or a shape the walk cannot enter, and they share one error.
  // The last two have a valid container but an inline item with no data, which is an error for
  // Anthropic and Gemini, whereas an OpenAI image call without a result is merely skipped.
  const Case cases[] = {
      {"assistant provider", native(ModelMessageRole::Assistant, json::array()), container},
      {"tool result provider", native(ModelMessageRole::ToolResult, json::array()), container},
      {"openai items not array", native(ModelMessageRole::OpenAi, json::object()), container},
      {"anthropic without content", native(ModelMessageRole::Anthropic, json{{"role", "assistant"}}), container},
      {"gemini parts not array", native(ModelMessageRole::Gemini, json{{"parts", json::object()}}), container},
      {"anthropic base64 without data",
       native(ModelMessageRole::Anthropic,
              json::parse(
                  R"({"content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf"}}]})")),
       std::string(anthropic_media_no_data_error)},
      {"gemini inline without data",
       native(ModelMessageRole::Gemini, json::parse(R"({"parts":[{"inlineData":{"mimeType":"image/png"}}]})")),
       std::string(gemini_media_no_data_error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = walk(c.content);
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error(), c.error);
    std::size_t counter = 0;
    // The other entry points must report the same error text as the bare walk, so a caller sees
    // one reason whichever function meets the message first.
    EXPECT_EQ(count_native_media(c.content, counter).error(), c.error);
    EXPECT_EQ(require_inline_native_media(c.content).error(), c.error);
    EXPECT_EQ(render_native_items_text(c.content).error(), c.error);
  }
}

TEST(NativeMediaWalk, NonNativeMessagesHaveNoMedia) {
  // The image here is attached to a text message rather than held in native items, so counting and
  // walking must both ignore it.
  const Content text = TextContent{ModelMessageRole::User, "hi", {model_input_media("image/png", "AA==")}};
  std::size_t counter = 0;
  EXPECT_TRUE(count_native_media(text, counter).has_value());
  EXPECT_EQ(counter, 0u);
  EXPECT_TRUE(require_inline_native_media(text).has_value());
  EXPECT_TRUE(walk(text)->empty());
}

TEST(NativeMediaWalk, CountsAndRequiresInlineBytes) {
  const auto gemini = native(ModelMessageRole::Gemini, json::parse(R"({"parts":[
      {"inlineData":{"mimeType":"image/png","data":"A"},"inline_data":{"mime_type":"image/png","data":"B"}}]})"));
  // Starting at 5 tells adding apart from overwriting: the part holds two data values, so the
  // counter must end at 7.
  std::size_t counter = 5;
  ASSERT_TRUE(count_native_media(gemini, counter).has_value());
  EXPECT_EQ(counter, 7u);
  EXPECT_TRUE(require_inline_native_media(gemini).has_value());

  // The data is present but is a reference object instead of a base64 string. The walk accepts
  // that, so the inline requirement has to refuse it separately.
  const auto stored = native(ModelMessageRole::Gemini, json::parse(R"({"parts":[
      {"inlineData":{"mimeType":"image/png","data":{"reference":"agent-payload:00","mime_type":"image/png","size_bytes":1}}}]})"));
  EXPECT_EQ(require_inline_native_media(stored).error(), stored_reference_media_error);
}

TEST(NativeMediaWalk, StopsAtFirstActionError) {
  Content content = native(ModelMessageRole::OpenAi, json::parse(R"([
      {"type":"image_generation_call","result":"A"},{"type":"image_generation_call","result":"B"},
      {"type":"image_generation_call","result":"C"}])"));
  int calls = 0;
  const auto done =
      for_each_native_media(content, [&calls](std::string_view, json& data) -> std::expected<void, std::string> {
        ++calls;
        // "A" is visited and rewritten, "B" fails, and "C" is never reached, which gives two
        // calls.
        if (data == "B") return std::unexpected(std::string("stop"));
        data = "seen";
        return {};
      });
  EXPECT_EQ(done.error(), "stop");
  EXPECT_EQ(calls, 2);
  // Changes made before the failure stay in place, as the walk does not roll back. A caller that
  // needs all or nothing must work on a copy.
  EXPECT_EQ(std::get<NativeContent>(content).items[0]["result"], "seen");
  EXPECT_EQ(std::get<NativeContent>(content).items[2]["result"], "C");
}

TEST(NativeMediaWalk, CheckAndSnapshotFormsUseTheJournal) {
  const auto openai = native(ModelMessageRole::OpenAi, json::parse(R"([
      {"type":"image_generation_call","output_format":"png","result":"QQ=="},
      {"type":"image_generation_call","output_format":"jpeg","result":{"reference":"agent-payload:00"}}])"));
  std::vector<std::string> decoded;
  // Records what it is given, so the test can tell which values reached the decoder and which were
  // refused earlier.
  const auto decoder = [&decoded](std::string_view mime, std::string_view base64) -> std::expected<void, std::string> {
    if (base64 == "bad") return std::unexpected(std::string("context.recoverable: invalid media encoding: x"));
    decoded.push_back(std::string(mime) + " " + std::string(base64));
    return {};
  };
  // The first item decodes normally. The second holds a reference object, which is refused before
  // the decoder is called, so only one entry is recorded.
  EXPECT_EQ(check_native_media(openai, decoder).error(), invalid_decoded_media_error);
  EXPECT_EQ(decoded, std::vector<std::string>{"image/png QQ=="});
  // An error from the decoder is passed on unchanged, while a value that is not a string gets the
  // fixed error on the next line.
  EXPECT_EQ(native_media_check(decoder, "image/png", "bad").error(), "context.recoverable: invalid media encoding: x");
  EXPECT_EQ(native_media_check(decoder, "image/png", json::object()).error(), invalid_decoded_media_error);
  const Content text = TextContent{ModelMessageRole::User, "hi", {}};
  EXPECT_TRUE(check_native_media(text, decoder).has_value());

  // Works on a copy so that the untouched second item can be compared with the original below.
  Content stored = openai;
  ASSERT_TRUE(snapshot_native_media(stored, [](std::string_view, json& data) -> std::expected<void, std::string> {
                // Only strings are replaced. A value that is already a reference is left alone, so
                // item 1 must stay equal to its original.
                if (data.is_string()) data = json{{"reference", "agent-payload:01"}};
                return {};
              }).has_value());
  EXPECT_EQ(std::get<NativeContent>(stored).items[0]["result"], json({{"reference", "agent-payload:01"}}));
  EXPECT_EQ(std::get<NativeContent>(stored).items[1], std::get<NativeContent>(openai).items[1]);
}

// Builds the object expected in place of the media. The hash covers the MIME type, one zero byte
// and the decoded bytes; the separator keeps "ab" + "c" from hashing like "a" + "bc". It is built
// with a count because a "\0" literal converted to std::string would be empty. The size is that of
// the decoded bytes, so "hello" gives 5 and not the 8 characters of its base64 form.
json evidence(std::string_view mime, std::string_view bytes) {
  return json{
      {"media",
       {{"reference", "agent-payload:" + sha256_hex(std::string(mime) + std::string(1, '\0') + std::string(bytes))},
        {"mime_type", mime},
        {"size_bytes", bytes.size()}}},
      {"notice", binary_evidence_notice}};
}

TEST(RenderNativeItemsText, TextAndToolResultKeepTheirMediaOutOfTheText) {
  const auto png = model_input_media("image/png", "AA==");
  const auto wav = model_input_media("audio/wav", "AQ==");
  const auto text = render_native_items_text(TextContent{ModelMessageRole::User, "look", {png, wav}});
  ASSERT_TRUE(text.has_value());
  // Attached media go into the URL list in message order, and the text gains no evidence notice
  // for them.
  EXPECT_EQ(*text, (RenderedContent{"look", {png.data_url, wav.data_url}}));

  const auto tool = render_native_items_text(ToolResultContent{ModelToolResult{"c", "shot", false, "ok", {png}}});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, (RenderedContent{R"({"callId":"c","isError":false,"name":"shot","output":"ok"})", {png.data_url}}));
}

TEST(RenderNativeItemsText, ReplacesNativeMediaByEvidence) {
  struct Case {
    const char* name;
    ModelMessageRole provider;
    std::string items;
    std::string mime;
    std::vector<std::string> urls;
    json expected_items;  // with "@" where the evidence object goes
  };
  const auto b64 = std::string(hello_b64);
  // The evidence object replaces the data in all four rows, but only the webp image and the ogg
  // audio also add a data URL. The PDF and the unknown image format are described in the text
  // alone.
  const Case cases[] = {
      {"openai webp image",
       ModelMessageRole::OpenAi,
       R"([{"type":"image_generation_call","output_format":"webp","result":")" + b64 + R"("}])",
       "image/webp",
       {"data:image/webp;base64," + b64},
       json::parse(R"([{"type":"image_generation_call","output_format":"webp","result":"@"}])")},
      {"openai unknown format adds no url",
       ModelMessageRole::OpenAi,
       R"([{"type":"image_generation_call","output_format":"gif","result":")" + b64 + R"("}])",
       "application/octet-stream",
       {},
       json::parse(R"([{"type":"image_generation_call","output_format":"gif","result":"@"}])")},
      {"anthropic pdf adds no url",
       ModelMessageRole::Anthropic,
       R"({"content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":")" + b64 +
           R"("}}]})",
       "application/pdf",
       {},
       json::parse(
           R"({"content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"@"}}]})")},
      {"gemini audio",
       ModelMessageRole::Gemini,
       R"({"parts":[{"inline_data":{"mime_type":"audio/ogg","data":")" + b64 + R"("}}]})",
       "audio/ogg",
       {"data:audio/ogg;base64," + b64},
       json::parse(R"({"parts":[{"inline_data":{"mime_type":"audio/ogg","data":"@"}}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = native(c.provider, json::parse(c.items));
    const auto rendered = render_native_items_text(original);
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    EXPECT_EQ(rendered->media_data_urls, c.urls);
    auto expected = c.expected_items.dump();
    // The search includes the quotes, so the three characters of the placeholder string are
    // swapped for a whole JSON object. Each row needs exactly one "@": with none, find returns
    // npos and replace throws.
    const auto at = expected.find("\"@\"");
    expected.replace(at, 3, evidence(c.mime, "hello").dump());
    EXPECT_EQ(json::parse(rendered->text), json::parse(expected));
    // Stricter than the JSON comparison above: the text must also be compact and have its keys
    // sorted.
    EXPECT_EQ(rendered->text, json::parse(expected).dump());
    EXPECT_EQ(render_native_items_text(original)->text, rendered->text) << "the message itself is not changed";
  }
}

TEST(RenderNativeItemsText, RefusesUnresolvedOrBadBase64) {
  const auto stored =
      native(ModelMessageRole::Gemini,
             json::parse(R"({"parts":[{"inline_data":{"mime_type":"image/png","data":{"reference":"x"}}}]})"));
  // Rendering needs the actual bytes, so a stored reference must be resolved before this call.
  EXPECT_EQ(render_native_items_text(stored).error(), unresolved_evidence_error);

  // Three characters without padding are not a complete base64 group. The wording of the error is
  // left open and only has to be non-empty.
  const auto bad =
      native(ModelMessageRole::OpenAi, json::parse(R"([{"type":"image_generation_call","result":"abc"}])"));
  const auto rendered = render_native_items_text(bad);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_FALSE(rendered.error().empty());
}

TEST(BinaryEvidenceNote, ShortMimeTypeAddsNoUrl) {
  std::vector<std::string> urls;
  json data = hello_b64;
  // A MIME type without a subtype is still good enough for evidence, but not for a data URL. The
  // data value is replaced in place, from the base64 string to the evidence object.
  ASSERT_TRUE(binary_evidence_note(urls, "image", data).has_value());
  EXPECT_TRUE(urls.empty());
  EXPECT_EQ(data, evidence("image", "hello"));
  EXPECT_EQ(payload_media_ref("image", "hello").size_bytes, 5u);
}

ModelToolDefinition tool(std::string name) {
  return ModelToolDefinition{name, name + " things.", json{{"type", "object"}}, true};
}

// Holds the two members that matching looks at: the tool name under invocation and the full
// definition.
json capability(const ModelToolDefinition& definition, std::string native_name) {
  return json{{"invocation", {{"nativeTool", native_name}}}, {"definition", model_tool_definition_value(definition)}};
}

TEST(MatchToolSearchDefinitions, MatchesDeferredToolsOnce) {
  ModelTurnRequest request;
  request.deferred_tools = std::vector{tool("weather"), tool("calendar"), tool("mail")};
  // Same name as a deferred tool but a different strict flag, so a match by name alone would
  // wrongly accept it.
  auto other = tool("calendar");
  other.strict = false;
  const json output = {
      {"output",
       {{"capabilities", json::array({capability(tool("calendar"), "calendar"), capability(tool("weather"), "weather"),
                                      capability(tool("calendar"), "calendar"), capability(other, "calendar"),
                                      capability(tool("mail"), "weather"), json{{"name", "plain"}}})},
        {"agents", json::array({capability(tool("mail"), "mail")})}}}};
  const ModelToolResult result{"c1", std::string(capabilities_search_tool_name), false, output, {}};
  const auto match = match_tool_search_definitions(request, result);
  std::vector<std::string> names;
  for (const ModelToolDefinition& d : match.definitions) names.push_back(d.name);
  // The names follow the search output, not the deferred list, and the repeated calendar entry
  // counts once. Capabilities are read before agents, although "agents" sorts first in the JSON
  // object, so mail comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"calendar", "weather", "mail"}));
  // Matches refer to the request's own tools instead of copying them, so the request must outlive
  // the match and its list must not be reallocated.
  EXPECT_EQ(&match.definitions[0].get(), &(*request.deferred_tools)[1]);

  auto expected = output;
  auto& caps = expected["output"]["capabilities"];
  // The duplicate at index 2 loses its definition as well, though it adds no second match. Entries
  // 3 and 4 keep theirs: one differs in strict, the other names weather but defines mail.
  caps[0].erase("definition");
  caps[1].erase("definition");
  caps[2].erase("definition");
  expected["output"]["agents"][0].erase("definition");
  EXPECT_EQ(match.output, expected);
}

TEST(MatchToolSearchDefinitions, LeavesOtherResultsUnchanged) {
  ModelTurnRequest with_deferred;
  with_deferred.deferred_tools = std::vector{tool("weather")};
  const json output = {{"output", {{"capabilities", json::array({capability(tool("weather"), "weather")})}}}};
  struct Case {
    const char* name;
    const ModelTurnRequest* request;
    ModelToolResult result;
  };
  const ModelTurnRequest without_deferred;
  const std::string search(capabilities_search_tool_name);
  // Each row breaks one condition while the output would otherwise match, so a failure points at
  // the condition that was ignored.
  const Case cases[] = {
      {"error result", &with_deferred, {"c", search, true, output, {}}},
      {"other tool name", &with_deferred, {"c", "search", false, output, {}}},
      {"no deferred tools", &without_deferred, {"c", search, false, output, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = match_tool_search_definitions(*c.request, c.result);
    EXPECT_TRUE(match.definitions.empty());
    EXPECT_EQ(match.output, output);
  }
}

TEST(MatchToolSearchDefinitions, DefinitionEqualityIsTypeStrict) {
  ModelTurnRequest request;
  auto weather = tool("weather");
  weather.parameters = json{{"maximum", 1}};
  request.deferred_tools = std::vector{weather};
  auto loose = model_tool_definition_value(weather);
  // nlohmann::json treats 1 and 1.0 as equal under ==, so a plain comparison would accept this
  // definition. The matcher must tell integers from floats and leave the definition in the output.
  loose["parameters"]["maximum"] = 1.0;
  const json output = {
      {"output",
       {{"capabilities", json::array({json{{"invocation", {{"nativeTool", "weather"}}}, {"definition", loose}}})}}}};
  const auto match = match_tool_search_definitions(
      request, ModelToolResult{"c", std::string(capabilities_search_tool_name), false, output, {}});
  EXPECT_TRUE(match.definitions.empty());
  EXPECT_EQ(match.output, output);
}

}  // namespace
}  // namespace morvane::model::native_media_test
