/*
 * Checks the local guess at how many input tokens a request body costs, from the smallest helper
 * up to a whole turn. Image sizes are read from base64 headers, sizes become costs by protocol and
 * model, inline media is taken out of the JSON body, and the estimate adds the media cost to the
 * remaining compact text at three bytes a token. A second way to the same number starts from text
 * already written and must give equal results. The last test compares the entry points for a turn
 * with the estimate of its prepared body.
 */
#include "model/service/input_tokens_estimate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/schema/result_media.hpp"
#include "model/detail/codecs/media_body.hpp"
#include "model/codecs/media_image_size.hpp"
#include "model/detail/codecs/media_payload.hpp"
#include "model/service/input_tokens.hpp"
#include "model/service/input_tokens_test_support.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model::input_tokens_estimate_test {
namespace {

using nlohmann::json;
using test::endpoint_record;
using test::snapshot_with;

// Small real images of distinct sizes.
constexpr std::string_view png_37x19 =
    "iVBORw0KGgoAAAANSUhEUgAAACUAAAATAQMAAAAtc1bwAAAAA1BMVEX/AAAZ4gk3AAAADElEQVQI12NgoDcAAAByAAHrnKPmAAAAAElFTkSuQmCC";
constexpr std::string_view jpeg_21x13 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQ"
    "Ew8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAANABUD"
    "AREAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAn/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFgEBAQEAAAAAAAAAAAAAAAAAAAYJ/8QAFBEB"
    "AAAAAAAAAAAAAAAAAAAAAP/aAAwDAQACEQMRAD8Anu1TQ4AAAAD/2Q==";
constexpr std::string_view gif_5x9 = "R0lGODlhBQAJAPAAAACAAAAAACH5BAAAAAAALAAAAAAFAAkAAAIFhI+py10AOw==";
constexpr std::string_view webp_40x30 =
    "UklGRk4AAABXRUJQVlA4IEIAAABQAwCdASooAB4APpFGnkslo6KhpWgAsBIJZwDO3oAAK/fDcAD+7qY//2LOWwLx//7nA/7nA/7nA/jbB+29aoAA"
    "AAA=";
// A PNG header claiming 100000 × 60000 pixels, followed by almost no data.
constexpr std::string_view png_header_100000x60000 =
    "iVBORw0KGgoAAAANSUhEUgABhqAAAOpgCAIAAAC2ZKQkAAAADElEQVR4nGNgoAwAAABAAAG3NHzv";
constexpr std::string_view bmp_3x2 =
    "Qk1OAAAAAAAAADYAAAAoAAAAAwAAAAIAAAABABgAAAAAABgAAAAAAAAAAAAAAAAAAAAAAAAAAAD/AAD/AAD/AAAAAAD/AAD/AAD/AAAA";

// Type and payload are joined as given, with no check that they match, so a test can pair a wrong
// type or broken base64 with a payload.
std::string data_url(std::string_view mime, std::string_view base64) {
  return "data:" + std::string(mime) + ";base64," + std::string(base64);
}

// Text without a comma is counted from its start, so a bare payload and a data URL go through the
// same call. Later commas are ordinary characters: "a,b,c" leaves "b,c", which is 3. Padding
// counts too, so " QU\tJD= " gives 5.
TEST(PayloadBase64Chars, CountsNonWhiteSpaceAfterTheFirstComma) {
  struct Case {
    std::string_view text;
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {"QUJD", 4},          {"data:image/png;base64,QU JD\n", 4}, {" QU\tJD= ", 5},
      {"a,b,c", 3},         {"data:x,", 0},                      {"", 0},
      {"QU\u00a0JD", 4},  // no-break space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(payload_base64_chars(c.text), c.chars) << c.text;
}

// A size that cannot be read is an empty optional, not a zero size. The failing cases stop at
// different depths: characters outside the base64 alphabet, bytes with no known signature, and a
// PNG cut to 24 characters. Those 24 characters decode to 18 bytes, while a PNG keeps its width in
// bytes 16 to 19 and its height in 20 to 23, so the data ends inside the width.
TEST(DataUrlImageSize, ReadsTheSizeOfEachFormat) {
  struct Case {
    std::string text;
    std::optional<ImageSize> size;
  };
  const std::vector<Case> cases = {
      {data_url("image/png", png_37x19), ImageSize{37, 19}},
      {data_url("image/jpeg", jpeg_21x13), ImageSize{21, 13}},
      {data_url("image/gif", gif_5x9), ImageSize{5, 9}},
      {data_url("image/webp", webp_40x30), ImageSize{40, 30}},
      {data_url("image/bmp", bmp_3x2), ImageSize{3, 2}},
      // Read from the header alone; the pixels are never decoded.
      {data_url("image/png", png_header_100000x60000), ImageSize{100000, 60000}},
      // The format comes from the bytes, not from the declared type.
      {data_url("image/jpeg", png_37x19), ImageSize{37, 19}},
      {"  " + std::string(gif_5x9) + "\n", ImageSize{5, 9}},
      {data_url("image/png", "not base64!"), std::nullopt},
      {data_url("image/png", "AAAAAAAAAAAA"), std::nullopt},
      {data_url("image/png", std::string(png_37x19.substr(0, 24))), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url_image_size(c.text), c.size) << c.text.substr(0, 40);
}

// One body mixes shapes that are taken out with shapes that must stay. The pdf part stays because
// it is neither image nor audio. The objects under "tools" and in the input of a tool_use stay
// although they look just like media, so the place in the body decides and not the shape alone.
TEST(ExtractBodyMedia, TakesOutEachProtocolsMediaAndKeepsTheRest) {
  const json body = json::parse(R"({
    "input": [{"type": "input_image", "image_url": "data:image/png;base64,AAAA"},
              {"type": "input_text", "text": "hi"}],
    "messages": [{"content": [{"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "BBBB"}}]}],
    "contents": [{"parts": [{"inlineData": {"mimeType": "audio/wav", "data": "CC CC"}},
                            {"inline_data": {"mime_type": "application/pdf", "data": "DDDD"}}]}],
    "tools": [{"type": "image", "data": "EEEE", "mimeType": "image/png"}],
    "call": {"type": "tool_use", "input": {"type": "image", "data": "GGGG", "mimeType": "image/png"}},
    "bare": {"type": "audio", "data": "data:audio/mp3;base64,FFFFFF"}
  })");
  const ExtractedBodyMedia extracted = extract_body_media(body);
  // nlohmann::json keeps object members sorted by name, so the media come out in the order bare,
  // contents, input, messages and not as written above. The space in "CC CC" survives, because
  // extraction does not normalise the payload.
  EXPECT_EQ(extracted.media, (std::vector<std::string>{"data:audio/mp3;base64,FFFFFF", "data:audio/wav;base64,CC CC",
                                                       "data:image/png;base64,AAAA", "data:image/jpeg;base64,BBBB"}));
  const json& s = extracted.stripped;
  EXPECT_EQ(s["input"][0]["image_url"], image_payload_marker);
  EXPECT_EQ(s["input"][1], body["input"][1]);
  EXPECT_EQ(s["messages"][0]["content"][0]["source"]["data"], image_payload_marker);
  // Audio under inlineData gets the same marker as an image.
  EXPECT_EQ(s["contents"][0]["parts"][0]["inlineData"]["data"], image_payload_marker);
  EXPECT_EQ(s["contents"][0]["parts"][1], body["contents"][0]["parts"][1]);
  EXPECT_EQ(s["tools"], body["tools"]);
  EXPECT_EQ(s["call"], body["call"]);
  // This bare audio item becomes a small record of what was left out: FFFFFF is 6 characters, and
  // 6 * 3 / 4 = 4.5 bytes is given as 5.
  EXPECT_EQ(s["bare"], json::parse(R"({"type":"audio","data":"[base64 omitted from prompt text]",
                                      "omittedBase64Chars":6,"estimatedBytes":5})"));
  // The given value is left alone.
  EXPECT_EQ(body["input"][0]["image_url"], "data:image/png;base64,AAAA");
}

// The gpt-4o numbers fit 85 plus 170 for each 512-pixel tile, once the image is shrunk to fit
// 2048x2048 and then to a short side of 768. So 2048x4096 becomes 1024x2048, then 768x1536, which
// is 2 by 3 tiles, and 85 + 6 * 170 = 1105. The gpt-5 numbers fit the same tiles at 70 plus 140
// each, so one tile gives 210.
TEST(ImageTokenCost, VerifiedRulesByProtocolAndModel) {
  using P = EndpointProtocol;
  struct Case {
    P protocol;
    const char* model;
    // Empty when the size could not be read. The cost is then the highest the table shows for that
    // model, so the estimate errs upward.
    std::optional<ImageSize> size;
    // The flag is true in every row, also for models that have no rule of their own; it turns
    // false only for media that is not an image, as the next test shows.
    MediaTokenCost cost;
  };
  // The gpt-5.4 numbers fit 1.2 tokens for each 32-pixel square, rounded up: 100x100 covers 4 by 4
  // squares, 16 * 1.2 = 19.2, so 20. 4096x4096 would cover 16384 squares but stops at 12000, the
  // price of 10000. For claude-sonnet-4-5, 1000x1000 fits 36 by 36 squares of 28 pixels, which is
  // 1296, and 2000x2000 stops at 1568.
  const std::vector<Case> cases = {
      {P::OpenAiResponses, "gpt-4o", ImageSize{512, 512}, {255, true}},
      {P::OpenAiResponses, "gpt-4o", ImageSize{1024, 1024}, {765, true}},
      {P::OpenAiResponses, "gpt-4o", ImageSize{2048, 4096}, {1105, true}},
      {P::OpenAiResponses, "gpt-4o", std::nullopt, {1445, true}},
      {P::OpenAiResponses, "gpt-5", ImageSize{512, 512}, {210, true}},
      {P::OpenAiResponses, "gpt-5", std::nullopt, {1190, true}},
      {P::OpenAiResponses, "gpt-5.4", ImageSize{100, 100}, {20, true}},
      {P::OpenAiResponses, "gpt-5.4", ImageSize{4096, 4096}, {12000, true}},
      {P::OpenAiResponses, "gpt-5.4", ImageSize{1, 1}, {2, true}},
      {P::OpenAiResponses, "gpt-5.4", std::nullopt, {12000, true}},
      // Models without a rule: the largest count of the known rules.
      {P::OpenAiResponses, "gpt-5-mini", ImageSize{512, 512}, {2240, true}},
      {P::OpenAiResponses, "gpt-5-mini", ImageSize{16, 16}, {2240, true}},
      {P::OpenAiResponses, "gpt-5-mini", ImageSize{8000, 8000}, {12000, true}},
      {P::OpenAiResponses, "gpt-5-mini", std::nullopt, {12000, true}},
      {P::AnthropicMessages, "claude-sonnet-4-5", ImageSize{100, 100}, {64, true}},
      {P::AnthropicMessages, "claude-sonnet-4-5", ImageSize{1000, 1000}, {1296, true}},
      {P::AnthropicMessages, "claude-sonnet-4-5", ImageSize{2000, 2000}, {1568, true}},
      {P::AnthropicMessages, "claude-sonnet-4-5", std::nullopt, {1568, true}},
      {P::AnthropicMessages, "claude-opus-4-1", ImageSize{100, 100}, {2240, true}},
      {P::GeminiGenerateContent, "gemini-3.5-flash", ImageSize{10, 10}, {2240, true}},
      {P::GeminiGenerateContent, "gemini-3.5-flash", ImageSize{8000, 8000}, {2240, true}},
      {P::GeminiGenerateContent, "gemini-3.5-flash", std::nullopt, {2240, true}},
      {P::GeminiGenerateContent, "gemini-2.5-pro", ImageSize{10, 10}, {2240, true}},
      // Exact comparison of the model id.
      {P::OpenAiResponses, "GPT-4o", ImageSize{512, 512}, {2240, true}},
      {P::AnthropicMessages, "gpt-4o", ImageSize{512, 512}, {2240, true}},
  };
  // The fallback for a model without a rule depends on the size. At 512x512 gpt-4o gives 255,
  // gpt-5 gives 210 and gemini-3.5-flash gives 2240, so 2240 wins; at 8000x8000 the 12000 of
  // gpt-5.4 is larger and wins instead.
  for (const auto& c : cases) {
    const auto cost = image_token_cost(c.protocol, c.model, c.size);
    EXPECT_EQ(cost, c.cost) << c.model << " " << (c.size ? c.size->width : 0) << "x" << (c.size ? c.size->height : 0);
  }
}

// The prefix "data:image/" decides, slash included. The other URLs here get a flat 12000 with the
// flag false. An image whose bytes cannot be read still counts as an image and takes the
// unknown-size cost of gpt-4o, 1445.
TEST(MediaTokenCost, OnlyImageDataUrlsHaveRules) {
  struct Case {
    std::string url;
    MediaTokenCost cost;
  };
  const std::vector<Case> cases = {
      {data_url("audio/wav", "AAAA"), {12000, false}},
      {data_url("application/pdf", "AAAA"), {12000, false}},
      {"data:image", {12000, false}},  // no image type: not an image
      {"data:image/", {1445, true}},
      {data_url("image/png", "AAAA"), {1445, true}},  // unreadable: size unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_token_cost(EndpointProtocol::OpenAiResponses, "gpt-4o", c.url), c.cost) << c.url;
  }
  // 37x19 covers 2 by 1 squares of 32 pixels, and 2 * 1.2 = 2.4 rounds up to 3. An unread size
  // would give 12000, so this shows that the size is taken from the URL.
  EXPECT_EQ(media_token_cost(EndpointProtocol::OpenAiResponses, "gpt-5.4", data_url("image/png", png_37x19)),
            (MediaTokenCost{3, true}));
}

// The text is counted as compact JSON and rounded up: {"a":"1234"} is 12 bytes and 4 tokens, while
// {} is 2 bytes and still 1 token. The second field of the result is set when some media had no
// verified cost.
TEST(LocalInputTokenEstimate, TextAtThreeBytesATokenPlusMedia) {
  ProviderEndpoint endpoint;
  endpoint.protocol = EndpointProtocol::OpenAiResponses;
  endpoint.model = "gpt-4o";
  EXPECT_EQ(local_input_token_estimate(endpoint, json::parse(R"({"a":"1234"})")), (LocalTokenEstimate{4, false}));
  EXPECT_EQ(local_input_token_estimate(endpoint, test::body_of_bytes(3000)), (LocalTokenEstimate{1000, false}));
  EXPECT_EQ(local_input_token_estimate(endpoint, json::object()), (LocalTokenEstimate{1, false}));

  const json image = {{"input", json::array({{{"type", "input_image"}, {"image_url", data_url("image/png", "AAAA")}}})}};
  // The expected text is the body after stripping, with its keys sorted, so image_url stands
  // before type. The marker itself is counted as text, so a change to its length can move the
  // estimate.
  const std::size_t stripped_bytes =
      std::string(R"({"input":[{"image_url":"[base64 omitted; sent as typed image content]","type":"input_image"}]})")
          .size();
  // Adding 2 before the division rounds up in whole numbers: 100 bytes give 102 / 3 = 34 tokens.
  const std::uint64_t text_tokens = (stripped_bytes + 2) / 3;
  EXPECT_EQ(local_input_token_estimate(endpoint, image), (LocalTokenEstimate{text_tokens + 1445, false}));

  json two = image;
  two["input"].push_back({{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}});
  const auto both = local_input_token_estimate(endpoint, two);
  EXPECT_TRUE(both.unverified);
  // Only a lower bound, since the audio item leaves text of its own behind that is not worked out
  // here. One such item is enough to mark the whole estimate as unverified.
  EXPECT_GT(both.tokens, text_tokens + 1445 + 12000 - 1);
}

// The estimate from the written text skips the stripped copy only where
// stripping would change nothing, so both ways agree on every body shape.
TEST(LocalInputTokenEstimate, FromTheWrittenTextAgreesWithTheStrippedCopy) {
  ProviderEndpoint endpoint;
  endpoint.protocol = EndpointProtocol::AnthropicMessages;
  endpoint.model = "claude-sonnet-4-5";
  const std::string png = data_url("image/png", png_37x19);
  // Bodies 1 and 2 hold no media and are used by index after the loop, so they must keep their
  // places. Lists are built with json::array because a plain braced list of pairs that each start
  // with a string would become an object.
  const json bodies[] = {
      json::object(),
      {{"messages", json::array({{{"role", "user"}, {"content", "hello \"there\" é"}}})}},
      {{"tools", json::array({{{"name", "t"}, {"input_schema", {{"type", "object"}}}}})}, {"input", "x"}},
      {{"input", json::array({{{"type", "input_image"}, {"image_url", png}}})}},
      {{"input", json::array({{{"type", "image_generation_call"}, {"result", std::string(png_37x19)}}})}},
      {{"messages",
        json::array({{{"role", "user"},
                      {"content", json::array({{{"type", "tool_result"},
                                                {"content", json::array({{{"type", "image"},
                                                                          {"source",
                                                                           {{"type", "base64"},
                                                                            {"media_type", "image/png"},
                                                                            {"data", std::string(png_37x19)}}}}})}}})}}})}},
      {{"contents", json::array({{{"parts", json::array({{{"inline_data",
                                                           {{"mime_type", "image/gif"}, {"data", std::string(gif_5x9)}}}}})}}})}},
      {{"contents", json::array({{{"parts", json::array({{{"inlineData",
                                                           {{"mimeType", "image/gif"}, {"data", std::string(gif_5x9)}}}}})}}})}},
      {{"input", json::array({{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}}})}},
      {{"input", json::array({{{"type", "image"}, {"data", png}}})}},
  };
  for (const json& body : bodies) {
    const std::string text = morvane::json::write_json_compact(body);
    // The text passed in must be the compact writing of the same body; the form without it serves
    // as the reference.
    EXPECT_EQ(local_input_token_estimate(endpoint, body, text), local_input_token_estimate(endpoint, body)) << text;
    json stripped = body;
    std::vector<std::string> media;
    // This edits its argument in place, so it works on a copy and the untouched body stays
    // available for the comparison.
    db::schema::strip_inline_media(stripped, media);
    // Only this direction is required. A wrong no would leave base64 to be counted as text and
    // lose the cost of the media.
    if (stripped != body) EXPECT_TRUE(db::schema::may_hold_inline_media(body)) << text;
    // The quick test of the text never says no where the walk says yes.
    if (db::schema::may_hold_inline_media(body)) EXPECT_TRUE(db::schema::text_may_hold_inline_media(text)) << text;
  }
  EXPECT_FALSE(db::schema::may_hold_inline_media(bodies[1]));
  EXPECT_FALSE(db::schema::may_hold_inline_media(bodies[2]));
  EXPECT_FALSE(db::schema::text_may_hold_inline_media(morvane::json::write_json_compact(bodies[1])));
  // Near misses: "an image" only contains the word, "image_url" is a longer name, and "audio " has
  // a space before its closing quote.
  EXPECT_FALSE(db::schema::text_may_hold_inline_media(R"({"a":"an image","image_url":"x","audio ":1})"));
  // A quote inside a string starts no name.
  EXPECT_FALSE(db::schema::text_may_hold_inline_media(R"({"a":"say \"image\" or \"audio\""})"));
  // A false "maybe" only costs the walk.
  EXPECT_TRUE(db::schema::text_may_hold_inline_media(R"({"a":"say","b":"image"})"));
  // The text is read many bytes at a time: a name is found wherever it falls,
  // also across the edge of a block and at the very end.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // The opening takes 6 characters and the closing quote and comma 2, so the name that follows
    // starts at offset 8 + pad, which runs from 8 to 47.
    const std::string head = R"({"k":")" + std::string(pad, 'x') + R"(",)";
    EXPECT_TRUE(db::schema::text_may_hold_inline_media(head + R"("inlineData":{}})")) << pad;
    // The text ends at the closing quote and is not complete JSON, so the answer has to come from
    // a scan and not from a parse.
    EXPECT_TRUE(db::schema::text_may_hold_inline_media(head + R"("t":"audio")")) << pad;
    // These share their first letters with real names, so a match on the beginning alone would
    // wrongly say yes.
    EXPECT_FALSE(db::schema::text_may_hold_inline_media(head + R"("imagery":"audi"})")) << pad;
  }
}

TEST(EstimateTurnInputTokens, EstimatesThePreparedBody) {
  ModelTurnRequest request;
  request.messages = {TextContent{ModelMessageRole::User, "hello there", {}}};
  const auto settings = snapshot_with(endpoint_record("openai", "openai_responses", "gpt-4o"));
  const auto prepared = prepare_provider_request(settings, request, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  const auto estimate = estimate_turn_input_tokens(settings, request);
  ASSERT_TRUE(estimate) << estimate.error();
  // The prepared body is the reference, so the estimate has to cover all that preparation puts
  // into it and not just the message.
  EXPECT_EQ(*estimate, local_input_token_estimate(prepared->endpoint, prepared->body).tokens);

  // A smaller output limit changes the body, and so the estimate, a little.
  const auto compaction = estimate_compaction_input_tokens(settings, request, 7);
  ASSERT_TRUE(compaction) << compaction.error();
  // Not strictly less: a difference of a digit or two can vanish when bytes are rounded up to
  // tokens.
  EXPECT_LE(*compaction, *estimate);
  // Zero is refused and not read as "no limit".
  const auto zero = estimate_compaction_input_tokens(settings, request, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "input.invalid: output limit must be positive");
  const auto none = estimate_turn_input_tokens(settings::SettingsSnapshot{}, request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "context.recoverable: no model endpoint configured");
}

}  // namespace
}  // namespace morvane::model::input_tokens_estimate_test
