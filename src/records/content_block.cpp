/*
 * Converts content blocks to and from JSON objects tagged by "type". The writer picks the shape
 * from the variant's alternative; the reader takes the tag first and then reads the fields that
 * tag needs. Small helpers fetch one field each and return either its value or an error text that
 * names the key. Reading stops at the first error, so the order of the reads decides which of
 * several problems is reported.
 */
#include "records/content_block.hpp"

#include <fmt/format.h>

#include <limits>

namespace morvane::records {

namespace {

// Used only in the error text. It has to be kept in step by hand with the tags compared in
// deserialize_content_block and written by serialize_content_block.
constexpr const char* accepted_tags = "text, image, audio, resource, resource_link, unsupported";

// Returns a pointer into the object, without a copy, so the object must outlive the result. A key
// whose value is null counts as present but of the wrong type, and gives "expected ..." instead of
// "missing field".
std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object, const char* key,
                                                         nlohmann::json::value_t type, const char* type_name) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (it->type() != type) return std::unexpected(fmt::format("field `{}`: expected {}", key, type_name));
  return &*it;
}

std::expected<std::string, std::string> text_member(const nlohmann::json& object, const char* key) {
  auto value = member(object, key, nlohmann::json::value_t::string, "a string");
  if (!value) return std::unexpected(std::move(value.error()));
  return (*value)->get<std::string>();
}

// The key is required even when there is nothing to say: {} reads, null or a missing key fails.
std::expected<nlohmann::json, std::string> metadata_member(const nlohmann::json& object) {
  auto value = member(object, "metadata", nlohmann::json::value_t::object, "an object");
  if (!value) return std::unexpected(std::move(value.error()));
  return **value;
}

// Puts the outer key before the inner error, so a media object without its type reads as "field
// `media`: missing field `mime_type`".
std::expected<MediaRef, std::string> media_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  auto media = deserialize_media_ref(*it);
  if (!media) return std::unexpected(fmt::format("field `{}`: {}", key, media.error()));
  return media;
}

// Serves blocks that consist of a media reference followed by metadata; the braces fill the
// members by position, so Block must declare them in that order.
template <class Block>
std::expected<ContentBlock, std::string> media_block(const nlohmann::json& value) {
  auto media = media_member(value, "media");
  if (!media) return std::unexpected(std::move(media.error()));
  auto metadata = metadata_member(value);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return Block{std::move(*media), std::move(*metadata)};
}

}  // namespace

std::expected<MediaRef, std::string> deserialize_media_ref(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a media reference object"));
  auto reference = text_member(value, "reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto mime = text_member(value, "mime_type");
  if (!mime) return std::unexpected(std::move(mime.error()));
  // Negative, fractional and out-of-range sizes are not unsigned integers.
  const auto size = value.find("size_bytes");
  if (size == value.end()) return std::unexpected(std::string("missing field `size_bytes`"));
  // nlohmann's parser stores 5 as unsigned, but a value built from a C++ int is signed, so both
  // forms are accepted when not negative; 5.0 is a float and fails. The unsigned test comes first
  // because a size above the int64 range would not survive the get<std::int64_t>() check.
  const bool whole = size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0);
  if (!whole) return std::unexpected(std::string("field `size_bytes`: expected a non-negative integer"));
  return MediaRef{std::move(*reference), std::move(*mime), size->get<std::uint64_t>()};
}

nlohmann::json serialize_content_block(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> nlohmann::json {
        using B = std::decay_t<decltype(b)>;
        nlohmann::json out = nlohmann::json::object();
        // if constexpr is needed because the block types have different members, and a plain if
        // would have to compile each branch for each type. The last branch takes whatever type is
        // left, here UnsupportedBlock.
        if constexpr (std::is_same_v<B, TextBlock>) {
          // nlohmann turns a braced list into an object when each element is a pair starting with
          // a string, which holds for the lists in these branches.
          out = {{"type", "text"}, {"text", b.text}, {"metadata", b.metadata}};
        } else if constexpr (std::is_same_v<B, ImageBlock>) {
          out = {{"type", "image"}, {"media", model::serialize_media_ref(b.media)}, {"metadata", b.metadata}};
        } else if constexpr (std::is_same_v<B, AudioBlock>) {
          out = {{"type", "audio"}, {"media", model::serialize_media_ref(b.media)}, {"metadata", b.metadata}};
        } else if constexpr (std::is_same_v<B, ResourceBlock>) {
          // The media key is written even without media, as null; the reader takes null and a
          // missing key alike as none.
          out = {{"type", "resource"},
                 {"resource", b.resource},
                 {"media", b.media ? model::serialize_media_ref(*b.media) : nlohmann::json(nullptr)},
                 {"metadata", b.metadata}};
        } else if constexpr (std::is_same_v<B, ResourceLinkBlock>) {
          out = {{"type", "resource_link"}, {"uri", b.uri}, {"metadata", b.metadata}};
        } else {
          // This shape has no metadata key, and the reader does not ask for one.
          out = {{"type", "unsupported"},
                 {"original_type", b.original_type},
                 {"reason", b.reason},
                 {"evidence", model::serialize_media_ref(b.evidence)}};
        }
        return out;
      },
      block);
}

std::expected<ContentBlock, std::string> deserialize_content_block(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a content block object"));
  auto tag = text_member(value, "type");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == "text") {
    auto text = text_member(value, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    auto metadata = metadata_member(value);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return TextBlock{std::move(*text), std::move(*metadata)};
  }
  if (*tag == "image") return media_block<ImageBlock>(value);
  if (*tag == "audio") return media_block<AudioBlock>(value);
  if (*tag == "resource") {
    // Must be present but may be JSON of any type, null included, so it is looked up directly
    // instead of through member, which demands one type.
    const auto resource = value.find("resource");
    if (resource == value.end()) return std::unexpected(std::string("missing field `resource`"));
    std::optional<MediaRef> media;
    // Null has to be sorted out before media_member, which would reject it as not being a media
    // reference object.
    if (const auto it = value.find("media"); it != value.end() && !it->is_null()) {
      auto read = media_member(value, "media");
      if (!read) return std::unexpected(std::move(read.error()));
      media = std::move(*read);
    }
    auto metadata = metadata_member(value);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return ResourceBlock{*resource, std::move(media), std::move(*metadata)};
  }
  if (*tag == "resource_link") {
    auto uri = text_member(value, "uri");
    if (!uri) return std::unexpected(std::move(uri.error()));
    auto metadata = metadata_member(value);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    return ResourceLinkBlock{std::move(*uri), std::move(*metadata)};
  }
  if (*tag == "unsupported") {
    auto original = text_member(value, "original_type");
    if (!original) return std::unexpected(std::move(original.error()));
    auto reason = text_member(value, "reason");
    if (!reason) return std::unexpected(std::move(reason.error()));
    // Unlike the media of a resource, the evidence is required, and null fails.
    auto evidence = media_member(value, "evidence");
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    return UnsupportedBlock{std::move(*original), std::move(*reason), std::move(*evidence)};
  }
  // A tag of "video" gives "unknown variant `video`, expected one of text, image, ..." with the
  // full list. Tags are compared exactly, so "Text" ends here too.
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *tag, accepted_tags));
}

}  // namespace morvane::records
