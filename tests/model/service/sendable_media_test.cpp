/*
 * Checks which media are held back from a provider and what is sent in their place. One function
 * judges a single data URL by protocol, by whether the provider counts input tokens, and by the
 * bytes. A second applies that verdict across a request and returns a changed copy with a
 * replacement text on each refused medium, or nothing when no medium is refused. The last test
 * goes through full preparation to see the text, and not the medium, in the encoded body.
 */
#include "model/service/sendable_media.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/service/provider_request.hpp"
#include "model/service/input_tokens_test_support.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"

namespace morvane::model::sendable_media_test {
namespace {

using nlohmann::json;
using test::endpoint_record;
using test::snapshot_with;

// The readable image of these tests; its base64 text is searched for in encoded bodies to show
// that it was still sent.
constexpr std::string_view png_37x19 =
    "iVBORw0KGgoAAAANSUhEUgAAACUAAAATAQMAAAAtc1bwAAAAA1BMVEX/AAAZ4gk3AAAADElEQVQI12NgoDcAAAByAAHrnKPmAAAAAElFTkSuQmCC";
// A header claiming 100000 × 60000 pixels and almost no data: well formed
// enough to be sized, so it is sent.
constexpr std::string_view png_header_only = "iVBORw0KGgoAAAANSUhEUgABhqAAAOpgCAIAAAC2ZKQkAAAADElEQVR4nGNgoAwAAABAAAG3NHzv";

std::string data_url(std::string_view mime, std::string_view base64) {
  return "data:" + std::string(mime) + ";base64," + std::string(base64);
}

// A PNG signature over bytes that are no image: what a tool that checks
// only the leading bytes hands on.
const std::string broken_png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "not an image at all";
// Defined after the bytes it encodes, because namespace-scope objects in one file are initialized
// in the order of their definitions.
const std::string broken_png = data_url("image/png", base64_encode(broken_png_bytes));
const std::string good_png = data_url("image/png", png_37x19);
const std::string wav = data_url("audio/wav", "UklGRiQAAABXQVZF");

constexpr auto openai = EndpointProtocol::OpenAiResponses;
constexpr auto anthropic = EndpointProtocol::AnthropicMessages;
constexpr auto gemini = EndpointProtocol::GeminiGenerateContent;

TEST(UnsendableMediaReason, OnlyUnreadableImagesAndUnboundedInlineMedia) {
  struct Case {
    EndpointProtocol protocol;
    // Whether the provider counts input tokens. It changes the verdict for Gemini audio, which has
    // no local bound, but an unreadable image is refused with either value.
    bool counts;
    std::string url;
    // Empty means this check raises no objection. It does not promise that the medium is sent,
    // since an encoder may still replace or refuse it.
    std::optional<std::string_view> reason;
  };
  // Declared types do not settle the matter: PNG bytes labelled as JPEG pass, and a URL with
  // blanks around it is still examined and found unreadable.
  const std::vector<Case> cases = {
      {openai, false, good_png, std::nullopt},
      {openai, false, data_url("image/png", png_header_only), std::nullopt},
      // The format comes from the bytes.
      {anthropic, false, data_url("image/jpeg", png_37x19), std::nullopt},
      {openai, false, broken_png, unreadable_image_reason},
      {anthropic, true, data_url("image/png", "AAAA"), unreadable_image_reason},
      {gemini, true, data_url("image/webp", "not base64!"), unreadable_image_reason},
      {openai, false, "  " + data_url("image/gif", "R0lG") + "\n", unreadable_image_reason},
      // No reader here knows the format: it has its conservative bound.
      {gemini, false, data_url("image/heic", "AAAA"), std::nullopt},
      // Types an encoder does not send inline it names in a text of its own.
      {openai, false, data_url("image/bmp", "AAAA"), std::nullopt},
      {openai, false, wav, std::nullopt},
      {anthropic, false, wav, std::nullopt},
      {gemini, false, data_url("application/pdf", "AAAA"), std::nullopt},
      {gemini, false, wav, unbounded_media_reason},
      {gemini, true, wav, std::nullopt},
      // What the encoders refuse stays theirs to refuse.
      {openai, false, "not a data url", std::nullopt},
      {gemini, false, "data:image/png,AAAA", std::nullopt},
      {anthropic, false, "data:image/png;base64,", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unsendable_media_reason(c.protocol, c.counts, c.url), c.reason) << c.url.substr(0, 40) << " " << c.counts;
}

// The output is a parameter because a refused medium can take its name from there, as the case
// with structuredContent shows.
ModelToolResult result_with(json output, std::vector<ModelInputMedia> media) {
  return ModelToolResult{"call-1", "internal.images.read", false, std::move(output), std::move(media)};
}

TEST(RequestWithSendableMedia, EachMediumThatCannotBeSentIsNamedInItsPlace) {
  // The source contains the SHA-256 of the same bytes that the broken image encodes, which ties
  // this line of message text to that medium.
  const std::string source = "attachment:" + sha256_hex(broken_png_bytes) + ":msg-1";
  ModelTurnRequest request;
  // Each message covers one way of naming: by attachment source, by position in the message, by
  // path in the tool output, by position in the result, and not at all for the assistant.
  request.messages = {
      TextContent{ModelMessageRole::User, "see this\nImmutable attachment source: " + source + "\nmore", {{broken_png}}},
      TextContent{ModelMessageRole::User, "two", {{good_png}, {broken_png}}},
      ToolResultContent{result_with(
          {{"structuredContent", {{"images", {{{"fileName", "a.png"}}, {{"path", "/x/broken.png"}}}}}}},
          {{good_png}, {broken_png}})},
      ToolResultContent{result_with("ok", {{broken_png}})},
      // An assistant's media are never sent.
      TextContent{ModelMessageRole::Assistant, "mine", {{broken_png}}},
  };
  const std::string unreadable = std::string(unreadable_image_reason);
  const auto sendable = request_with_sendable_media(request, openai, false);
  ASSERT_TRUE(sendable);
  const auto& m = sendable->messages;
  EXPECT_EQ(std::get<TextContent>(m[0]).media[0].omitted, "[image '" + source + "' omitted: " + unreadable + "]");
  // A refused neighbour leaves the readable image alone, and the numbering still counts it: the
  // broken one is image 2, not image 1.
  EXPECT_EQ(std::get<TextContent>(m[1]).media[0].omitted, std::nullopt);
  EXPECT_EQ(std::get<TextContent>(m[1]).media[1].omitted, "[image 2 of this message omitted: " + unreadable + "]");
  EXPECT_EQ(std::get<ToolResultContent>(m[2]).result.media[0].omitted, std::nullopt);
  // The second medium is matched with the second entry of the images list, whose path becomes the
  // name.
  EXPECT_EQ(std::get<ToolResultContent>(m[2]).result.media[1].omitted,
            "[image '/x/broken.png' omitted: " + unreadable + "]");
  EXPECT_EQ(std::get<ToolResultContent>(m[3]).result.media[0].omitted,
            "[image 1 of this result omitted: " + unreadable + "]");
  EXPECT_EQ(std::get<TextContent>(m[4]).media[0].omitted, std::nullopt);
  // The media stay as they were; the same request always gives the same texts.
  EXPECT_EQ(std::get<TextContent>(m[1]).media[1].data_url, broken_png);
  // Equal output for equal input keeps a repeated turn from changing text that was already sent.
  EXPECT_EQ(request_with_sendable_media(request, openai, false), sendable);
  // The caller's request stays unmarked, since the replacement texts are set on the returned copy.
  EXPECT_EQ(std::get<TextContent>(request.messages[0]).media[0].omitted, std::nullopt);

  ModelTurnRequest fine;
  fine.messages = {TextContent{ModelMessageRole::User, "ok", {{good_png}, {wav}}}};
  // An empty result means that the original request can be used as it is. OpenAI raises no
  // objection to the audio here because its encoder names such media itself.
  EXPECT_EQ(request_with_sendable_media(fine, openai, false), std::nullopt);
  EXPECT_EQ(request_with_sendable_media(fine, gemini, true), std::nullopt);
  const auto audio = request_with_sendable_media(fine, gemini, false);
  ASSERT_TRUE(audio);
  EXPECT_EQ(std::get<TextContent>(audio->messages[0]).media[1].omitted,
            "[audio 2 of this message omitted: " + std::string(unbounded_media_reason) + "]");
}

// Through preparation on each protocol: the text stands where the medium
// would, the readable image is still sent, and the body is sized without
// any unverified medium.
TEST(RequestWithSendableMedia, EveryProtocolSendsTheTextInsteadOfTheMedium) {
  struct Case {
    const char* provider;
    const char* protocol;
    const char* config;
    std::vector<ModelInputMedia> media;
    // The exact content part expected in the body; its shape differs by protocol, as Gemini text
    // parts carry no type member.
    json part;
    std::string kept;
  };
  const std::string note = "[image 2 of this message omitted: " + std::string(unreadable_image_reason) + "]";
  const std::string audio_note = "[audio 2 of this message omitted: " + std::string(unbounded_media_reason) + "]";
  const std::vector<Case> cases = {
      {"openai", "openai_responses", R"({"countInputTokens":false})", {{good_png}, {broken_png}},
       {{"type", "input_text"}, {"text", note}}, std::string(png_37x19)},
      {"anthropic", "anthropic_messages", R"({"countInputTokens":false})", {{good_png}, {broken_png}},
       {{"type", "text"}, {"text", note}}, std::string(png_37x19)},
      {"gemini", "gemini_generate_content", R"({"countInputTokens":false})", {{good_png}, {broken_png}},
       {{"text", note}}, std::string(png_37x19)},
      {"gemini", "gemini_generate_content", R"({"countInputTokens":false})", {{good_png}, {wav}},
       {{"text", audio_note}}, std::string(png_37x19)},
  };
  for (const auto& c : cases) {
    ModelTurnRequest request;
    request.messages = {TextContent{ModelMessageRole::User, "look", c.media}};
    // Preparation applies the media check itself, so the request goes in with the broken medium
    // still attached and unmarked.
    const auto prepared = prepare_provider_request(
        snapshot_with(endpoint_record(c.provider, c.protocol, "model-x", c.config)), request, std::nullopt);
    ASSERT_TRUE(prepared) << c.provider << ": " << prepared.error();
    const std::string text(prepared->body_text.view());
    // Finding the part as a substring relies on both texts being compact JSON with the same key
    // order.
    EXPECT_NE(text.find(c.part.dump()), std::string::npos) << c.provider << ": " << text;
    EXPECT_NE(text.find(c.kept), std::string::npos) << c.provider;
    // Skips past the comma of the data URL so that the search is for the payload alone, which
    // would be found even if a codec split off the prefix.
    EXPECT_EQ(text.find(c.media[1].data_url.substr(c.media[1].data_url.find(',') + 1)), std::string::npos)
        << c.provider;
    // The medium that could not be sized is gone, so the estimate no longer has to be marked as
    // unverified.
    EXPECT_FALSE(prepared->estimate.unverified) << c.provider;
  }

  // A provider that counts is sent the audio itself.
  ModelTurnRequest request;
  request.messages = {TextContent{ModelMessageRole::User, "look", {{wav}}}};
  const auto counted = prepare_provider_request(
      snapshot_with(endpoint_record("gemini", "gemini_generate_content", "model-x", R"({"countInputTokens":true})")),
      request, std::nullopt);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_NE(std::string(counted->body_text.view()).find("UklGRiQAAABXQVZF"), std::string::npos);
  // With the provider counting, audio goes out although no local bound exists, and the estimate
  // carries that doubt.
  EXPECT_TRUE(counted->estimate.unverified);
}

}  // namespace
}  // namespace morvane::model::sendable_media_test
