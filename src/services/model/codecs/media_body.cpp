/*
 * Separates inline image and audio payloads from a model request body. The body is copied, and a
 * recursive walk over the copy replaces payloads by markers while collecting those of a known
 * media type as data URLs. The different wire shapes are first rewritten as one bare item with
 * type, data and mimeType, so a single function does the collecting. The order of the list is the
 * order of the walk.
 */
#include "services/model/codecs/media_body.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "services/model/codecs/media_data_url.hpp"
#include "services/model/codecs/media_payload.hpp"
#include "utils/text.hpp"

namespace morvane::model {
namespace {

using nlohmann::json;

bool is_media_type(std::string_view mime) {
  return mime.size() >= 6 && (mime.starts_with("image/") || mime.starts_with("audio/"));
}

bool type_is(const json& object, std::string_view type) {
  const auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return trimmed;
  // The pointer difference is the count of leading whitespace bytes, which holds because the
  // trimmed view points into the same text.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Declared ahead because the field helper and the walk call each other.
void strip_inline_media(json& value, std::vector<std::string>& media);

// Replaces a member holding a payload of a known media type by the image
// marker; the payload goes to the list through a bare item of its kind.
void redact_media_field(json& object, std::string_view key, const std::optional<std::string>& mime,
                        std::vector<std::string>& media) {
  if (!mime || !is_media_type(*mime)) return;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  // The temporary item carries the payload into the walk, where the bare-item step adds it to the
  // list. The item's own marker and counts are then dropped with it; only the marker below reaches
  // the body.
  json item = json::object();
  item["type"] = mime->starts_with("audio/") ? "audio" : "image";
  item["data"] = *it;
  item["mimeType"] = *mime;
  strip_inline_media(item, media);
  *it = image_payload_marker;
}

void redact_inline_data(json& object, std::string_view member, std::vector<std::string>& media) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_object()) return;
  const std::optional<std::string> mime =
      it->contains("mime_type") ? string_member(*it, "mime_type") : string_member(*it, "mimeType");
  redact_media_field(*it, "data", mime, media);
}

// Handles an object of type image or audio with a string in data. The object keeps its place in
// the body but gets a marker, the omitted character count and an estimated byte size.
void strip_bare_item(json& value, std::vector<std::string>& media) {
  const bool is_image = type_is(value, "image");
  if (!is_image && !type_is(value, "audio")) return;
  const auto data_it = value.find("data");
  if (data_it == value.end() || !data_it->is_string()) return;
  // A copy is needed, since the trimmed view is taken from it and the member itself is overwritten
  // further down.
  const std::string data = data_it->get<std::string>();
  const std::uint64_t chars = payload_base64_chars(trim_unicode_whitespace(data));
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Four base64 characters carry three bytes, so the estimate is three quarters of the count,
  // rounded up: 10 characters give 30, then 7 plus 1, so 8. The product saturates instead of
  // wrapping around.
  const std::uint64_t tripled = chars > max / 3 ? max : chars * 3;
  const std::uint64_t estimate = tripled / 4 + (tripled % 4 != 0 ? 1 : 0);
  const std::string_view trimmed = trim_unicode_whitespace(data);
  std::optional<std::string> mime = string_member(value, "mimeType");
  // Without a mimeType member, the type is looked for in the data URL itself.
  if (!mime) mime = data_url_mime(trimmed);
  if (mime && is_media_type(*mime)) {
    if (trim_start(data).starts_with("data:")) {
      media.emplace_back(trimmed);
    } else {
      media.push_back("data:" + *mime + ";base64," + std::string(trimmed));
    }
  }
  // The marker is set even when the media type is unknown; such a payload leaves the body without
  // entering the list.
  value["data"] = is_image ? image_payload_marker : audio_payload_marker;
  value["omittedBase64Chars"] = chars;
  value["estimatedBytes"] = estimate;
}

void strip_inline_media(json& value, std::vector<std::string>& media) {
  if (value.is_array()) {
    for (auto& element : value) strip_inline_media(element, media);
    return;
  }
  // Tool-use items are left whole, so their arguments stay exactly as they were.
  if (!value.is_object() || type_is(value, "tool_use")) return;
  if (type_is(value, "input_image")) redact_media_field(value, "image_url", std::string("image/png"), media);
  if (type_is(value, "image_generation_call")) redact_media_field(value, "result", std::string("image/png"), media);
  if (type_is(value, "image")) {
    const auto source = value.find("source");
    if (source != value.end() && source->is_object() && type_is(*source, "base64"))
      redact_media_field(*source, "data", string_member(*source, "media_type"), media);
  }
  redact_inline_data(value, "inline_data", media);
  redact_inline_data(value, "inlineData", media);
  strip_bare_item(value, media);
  // Members with these names hold tool definitions, calls or answers, and the walk does not
  // descend into them at any depth.
  static constexpr std::array<std::string_view, 5> never_entered = {"tools", "parameters", "functionCall",
                                                                    "input_schema", "functionResponse"};
  for (auto& [key, member] : value.items()) {
    bool skip = false;
    for (const std::string_view name : never_entered) skip = skip || key == name;
    if (!skip) strip_inline_media(member, media);
  }
}

}  // namespace

ExtractedBodyMedia extract_body_media(const nlohmann::json& body) {
  ExtractedBodyMedia result{{}, body};
  strip_inline_media(result.stripped, result.media);
  return result;
}

}  // namespace morvane::model
