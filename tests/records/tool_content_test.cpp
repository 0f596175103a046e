/*
 * Checks how content returned by tools becomes blocks that are kept, and how those blocks are
 * shown again. Parsing an item moves its binary data into a payload store and leaves a media
 * reference in the block; presenting loads the payload by that reference and puts the base64 back.
 * An item that cannot be used becomes an unsupported block whose evidence is the whole item, so an
 * error result is left for a failing store. An in-memory store stands behind these steps, and the
 * blocks' own JSON form is tested without it.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/content_block.hpp"
#include "records/tool_content.hpp"
#include "utils/base64.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::records::tool_content_test {
namespace {

using nlohmann::json;

// The journal's payload store of one session, in memory.
class FakePayloadStore final : public ToolPayloadStore {
 public:
  // Keyed by media reference. Storing under a reference that is already present replaces the
  // entry, so the size of the map counts distinct references and not calls.
  std::map<std::string, StoredPayload> payloads;
  std::size_t writes = 0;
  // When set, store_payload fails before it touches the map, which lets a test check that the
  // error reaches the caller of the parser.
  bool fail_writes = false;

  // The reference comes from payload_media_ref, the same function for each payload, so a test can
  // look entries up by the reference found in a block. The bytes arrive raw and are kept as
  // base64, the form in which presentation hands them out.
  std::expected<MediaRef, std::string> store_payload(std::string_view mime, std::string_view bytes) override {
    if (fail_writes) return std::unexpected("storage.failed: payload write");
    ++writes;
    auto media = model::payload_media_ref(mime, bytes);
    payloads[media.reference] = StoredPayload{std::string(mime), base64_encode(bytes)};
    return media;
  }
  // A missing reference is an error value and not an empty payload, because an empty payload is
  // itself valid content.
  std::expected<StoredPayload, std::string> load_payload(std::string_view reference) override {
    const auto it = payloads.find(std::string(reference));
    if (it == payloads.end()) return std::unexpected("context.recoverable: stored payload is missing");
    return it->second;
  }
};

// The hex escape ends at "P", which is not a hex digit, so the text starts with the single byte
// 0x89. The bytes are no real picture; the cases below depend on the MIME type and the base64 form
// alone.
const std::string png = base64_encode("\x89PNG fake bytes");

// Each kind of block must come back equal from its JSON form. Broken forms must give an error that
// names the path to the bad field, such as `media` and then `size_bytes`.
TEST(ContentBlock, JsonFormsReadBackAndRefuseBrokenOnes) {
  const MediaRef media{"agent-payload:" + std::string(64, 'a'), "image/png", 0};
  // The checks after the loop pick blocks by position: 0 is text, 3 a resource without media, 6
  // unsupported. Add new blocks at the end or adjust those indexes.
  const std::vector<ContentBlock> blocks = {
      TextBlock{"hi", json::object()},
      ImageBlock{media, json{{"mimeType", "Image/PNG"}}},
      AudioBlock{media, json::object()},
      ResourceBlock{json{{"uri", "u"}, {"text", "t"}}, std::nullopt, json::object()},
      ResourceBlock{json{{"uri", "u"}}, media, json::object()},
      ResourceLinkBlock{"https://x", json::object()},
      UnsupportedBlock{"video", "Unsupported tool content type", media},
  };
  for (const auto& block : blocks) {
    const json form = serialize_content_block(block);
    auto back = deserialize_content_block(form);
    ASSERT_TRUE(back) << form.dump() << ": " << back.error();
    EXPECT_EQ(*back, block) << form.dump();
  }
  EXPECT_EQ(serialize_content_block(blocks[0]).dump(), R"({"metadata":{},"text":"hi","type":"text"})");
  EXPECT_TRUE(serialize_content_block(blocks[3])["media"].is_null());
  EXPECT_FALSE(serialize_content_block(blocks[6]).contains("metadata"));

  // `metadata` is required for a text block, and an unknown type is refused even though the object
  // has metadata. A size of 1.0 is refused like -1: the value must be stored as an integer, not
  // merely equal one.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"({"type":"text","text":"x"})", "missing field `metadata`"},
      {R"({"type":"video","metadata":{}})",
       "unknown variant `video`, expected one of text, image, audio, resource, resource_link, unsupported"},
      {R"({"type":3})", "field `type`: expected a string"},
      {R"({"type":"resource","resource":{},"media":{"reference":"r"},"metadata":{}})",
       "field `media`: missing field `mime_type`"},
      {R"({"type":"image","media":{"reference":"r","mime_type":"m","size_bytes":-1},"metadata":{}})",
       "field `media`: field `size_bytes`: expected a non-negative integer"},
      {R"({"type":"image","media":{"reference":"r","mime_type":"m","size_bytes":1.0},"metadata":{}})",
       "field `media`: field `size_bytes`: expected a non-negative integer"},
  };
  for (const auto& [text, error] : broken) {
    auto read = deserialize_content_block(json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error);
  }
  // Leaving out `media` on a resource means the same as null, and the extra key `x` does not stop
  // the read.
  auto no_media = deserialize_content_block(json::parse(R"({"type":"resource","resource":{"uri":"u"},"metadata":{},"x":1})"));
  ASSERT_TRUE(no_media);
  EXPECT_FALSE(std::get<ResourceBlock>(*no_media).media);
}

// Follows one image from the tool's item to the stored block and back to the shown form.
TEST(ToolContent, ImagesAreStoredByReferenceAndPresentedInline) {
  FakePayloadStore store;
  // The MIME type has capitals and a parameter on purpose. The media reference gets the cleaned
  // form "image/png", while the metadata keeps the text as the tool sent it.
  const json item = {{"type", "image"}, {"data", png}, {"mimeType", "Image/PNG; charset=binary"}, {"annotations", json::object()}};
  auto block = parse_tool_content_block(item, store);
  ASSERT_TRUE(block) << block.error();
  const json stored = serialize_content_block(*block);
  EXPECT_EQ(stored["type"], "image");
  EXPECT_TRUE(morvane::testing::whole_match(stored["media"]["reference"].get<std::string>(), "agent-payload:[0-9a-f]{64}"));
  EXPECT_EQ(stored["media"]["mime_type"], "image/png");
  EXPECT_EQ(stored.dump().find(png), std::string::npos) << "no base64 in the stored block";
  EXPECT_EQ(stored["metadata"]["mimeType"], "Image/PNG; charset=binary");

  // Parsing the same item twice must give the same reference, so the store still holds one payload
  // and repeated content takes no extra room.
  auto again = parse_tool_content_block(item, store);
  EXPECT_EQ(*again, *block);
  EXPECT_EQ(store.payloads.size(), 1u);

  auto shown = present_content_block(*block, store);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["data"], png);
  // The shown type comes from the media reference and wins over the original spelling still held
  // in the metadata. Other keys of the item, such as `annotations`, do come through.
  EXPECT_EQ((*shown)["mimeType"], "image/png");
  EXPECT_EQ((*shown)["storedMedia"], stored["media"]);
  EXPECT_TRUE(shown->contains("annotations"));
  EXPECT_EQ(*present_content_block(*block, store), *shown);
}

// A refused item is still a successful parse, so one bad item need not fail a whole tool result.
// The reason tells what was wrong, and the evidence keeps the item for later.
TEST(ToolContent, RefusedItemsBecomeUnsupportedBlocksWithEvidence) {
  struct Case {
    json item;
    std::string type;
    std::string reason;
  };
  // The order of the checks shows in the reasons. An item with data "!!" and type "bad" fails on
  // its MIME type, so that is tested before the base64. A null `blob` counts as binary content
  // without data, not as a resource with neither text nor bytes. Base64 must be padded and free of
  // line breaks: "AAA" and "AA\nAA" are both refused.
  const std::vector<Case> cases = {
      {json{{"type", "video"}, {"data", "AAAA"}}, "video", "Unsupported tool content type"},
      {json("plain"), "", "Unsupported tool content type"},
      {json{{"text", "x"}}, "", "Unsupported tool content type"},
      {json{{"type", "text"}}, "text", "Text content is missing text"},
      {json{{"type", "resource_link"}, {"uri", 1}}, "resource_link", "Resource link is missing its URI"},
      {json{{"type", "resource"}}, "resource", "Resource content is missing its resource object"},
      {json{{"type", "resource"}, {"resource", {{"text", "t"}}}}, "resource", "Resource content is missing its URI"},
      {json{{"type", "resource"}, {"resource", {{"uri", "u"}}}}, "resource", "Resource contains neither text nor bytes"},
      {json{{"type", "resource"}, {"resource", {{"uri", "u"}, {"blob", nullptr}}}}, "resource",
       "Binary content has no data; external payload references are not accepted"},
      {json{{"type", "image"}, {"data", png}, {"mimeType", "audio/wav"}}, "image",
       "Binary content has an invalid or incompatible MIME type"},
      {json{{"type", "image"}, {"data", png}}, "image", "Binary content has an invalid or incompatible MIME type"},
      {json{{"type", "image"}, {"data", png}, {"mimeType", "image/"}}, "image",
       "Binary content has an invalid or incompatible MIME type"},
      {json{{"type", "image"}, {"data", "!!"}, {"mimeType", "bad"}}, "image",
       "Binary content has an invalid or incompatible MIME type"},
      {json{{"type", "audio"}, {"data", "AAA"}, {"mimeType", "audio/wav"}}, "audio", "Binary content is not valid base64"},
      {json{{"type", "audio"}, {"data", "AA\nAA"}, {"mimeType", "audio/wav"}}, "audio",
       "Binary content is not valid base64"},
  };
  FakePayloadStore store;
  for (const auto& c : cases) {
    auto block = parse_tool_content_block(c.item, store);
    ASSERT_TRUE(block) << c.item.dump();
    const auto* unsupported = std::get_if<UnsupportedBlock>(&*block);
    ASSERT_NE(unsupported, nullptr) << c.item.dump();
    EXPECT_EQ(unsupported->original_type, c.type);
    EXPECT_EQ(unsupported->reason, c.reason) << c.item.dump();
    EXPECT_EQ(unsupported->evidence.mime_type, "application/json");
    // The evidence is the dumped JSON of the item, so it covers items that are not objects, such
    // as the bare string "plain".
    EXPECT_EQ(store.payloads.at(unsupported->evidence.reference).base64, base64_encode(c.item.dump()));
  }
  auto video = parse_tool_content_block(json{{"type", "video"}}, store);
  auto shown = present_content_block(*video, store);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["text"],
            "Unsupported video content: Unsupported tool content type. Original evidence is retained in the session "
            "export.");
  // An item without a type leaves that place in the sentence empty, which gives two spaces. The
  // prefix is 11 + 2 + 8 = 21 characters long.
  auto untyped = present_content_block(*parse_tool_content_block(json("x"), store), store);
  EXPECT_EQ((*untyped)["text"].get<std::string>().substr(0, 21), "Unsupported  content:");
}

TEST(ToolContent, ResourcesEmptyDataAndStoreFailures) {
  FakePayloadStore store;
  // With both `blob` and `text` present the bytes still go to the store. The blob is taken out of
  // the kept resource object and put back when the block is shown.
  auto binary = parse_tool_content_block(
      json{{"type", "resource"}, {"resource", {{"uri", "u"}, {"blob", png}, {"text", "t"}, {"mimeType", "application/pdf"}}}},
      store);
  ASSERT_TRUE(binary);
  const auto& resource = std::get<ResourceBlock>(*binary);
  ASSERT_TRUE(resource.media);
  EXPECT_FALSE(resource.resource.contains("blob"));
  auto shown = present_content_block(*binary, store);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["resource"]["blob"], png);

  auto text = parse_tool_content_block(json{{"type", "resource"}, {"resource", {{"uri", "u"}, {"text", "t"}}}}, store);
  EXPECT_EQ(std::get<ResourceBlock>(*text).resource, (json{{"uri", "u"}, {"text", "t"}}));

  // Empty data is valid base64 for zero bytes, so it gives an audio block of size 0 and not a
  // refusal.
  auto empty = parse_tool_content_block(json{{"type", "audio"}, {"data", ""}, {"mimeType", "audio/wav"}}, store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<AudioBlock>(*empty).media.size_bytes, 0u);

  // Presentation checks the stored payload against the reference.
  auto image = *parse_tool_content_block(json{{"type", "image"}, {"data", png}, {"mimeType", "image/png"}}, store);
  auto altered = image;
  std::get<ImageBlock>(altered).media.size_bytes += 1;
  EXPECT_EQ(present_content_block(altered, store).error(), "context.recoverable: stored media metadata mismatch");
  // Restores the correct size first, so that the next mismatch can come from the MIME type alone.
  std::get<ImageBlock>(altered).media = std::get<ImageBlock>(image).media;
  std::get<ImageBlock>(altered).media.mime_type = "image/gif";
  EXPECT_EQ(present_content_block(altered, store).error(), "context.recoverable: stored media metadata mismatch");
  store.payloads.clear();
  EXPECT_EQ(present_content_block(image, store).error(), "context.recoverable: stored payload is missing");

  // Both paths write to the store: the video for its evidence, the image for its data. A failed
  // write must come back as an error, since a block without its payload could not be shown later.
  store.fail_writes = true;
  EXPECT_EQ(parse_tool_content_block(json{{"type", "video"}}, store).error(), "storage.failed: payload write");
  EXPECT_EQ(parse_tool_content_block(json{{"type", "image"}, {"data", png}, {"mimeType", "image/png"}}, store).error(),
            "storage.failed: payload write");
}

}  // namespace
}  // namespace morvane::records::tool_content_test
