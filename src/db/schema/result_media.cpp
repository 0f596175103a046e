/*
 * Takes inline base64 images and audio out of JSON values, leaving marker texts behind and
 * appending the media as data URLs to the caller's list. extract_result_media works on a copy and
 * visits just the content items of tool outputs, while strip_inline_media walks a whole value in
 * place. Both end in strip_media, which builds the URLs; the helpers bring other layouts to it by
 * wrapping their data in a small image or audio object. The two "may hold" checks are cheaper
 * tests that can answer yes needlessly.
 */
#include "db/schema/result_media.hpp"

#include "utils/base64.hpp"

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace morvane::db::schema {
namespace {

constexpr std::string_view kImageMarker = inline_image_marker;
constexpr std::string_view kAudioMarker = inline_audio_marker;
constexpr std::string_view kBinaryResourceMarker =
    "[binary resource retained in session export; this adapter does not project this MIME type]";
constexpr std::string_view kUndecodableTextMarker =
    "[unsupported text encoding; original bytes retained in session export]";
constexpr std::string_view kDecodedTextMarker = "[decoded as text]";

// These are the code points with Unicode's White_Space property. The no-break space U+00A0 is
// included, the zero-width space U+200B is not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 scalar at `pos`; malformed bytes count as one character.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  // Needs pos to be inside the text, and moves it forward by at least one byte, so loops over it
  // end.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 1;
  if (pos + length > text.size()) {
    length = 1;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E3 80 80 thus becomes 0x3, 0xC0 and finally 0x3000, a white space character.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto cont = static_cast<unsigned char>(text[pos + i]);
    // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
    // possible start of its own.
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return lead;
    }
    value = (value << 6) | (cont & 0x3F);
  }
  pos += length;
  return value;
}

// Works in one forward pass, moving the end behind each character that is not white space: " ab "
// gives begin 1 and end 3. The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t pos = 0;
  bool seen_content = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) {
      if (!seen_content) {
        begin = start;
        seen_content = true;
      }
      end = pos;
    }
  }
  if (!seen_content) {
    return {};
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_white_space(next_scalar(text, pos))) {
      return text.substr(start);
    }
  }
  return {};
}

// Counts characters, not decoded bytes, and includes "=" padding. "data:image/png;base64,AA AA"
// gives 4.
std::uint64_t count_base64_chars(std::string_view text) {
  const auto comma = text.find(',');
  // A comma is not in the base64 alphabet, so the first one can be taken as the end of a data
  // URL's header.
  const std::string_view payload = trim(comma == std::string_view::npos ? text : text.substr(comma + 1));
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    if (!is_white_space(next_scalar(payload, pos))) {
      ++count;
    }
  }
  return count;
}

bool is_media_type(std::string_view mime) {
  return mime.size() >= 6 && (mime.starts_with("image/") || mime.starts_with("audio/"));
}

// The MIME type of a "data:{type};base64,..." text.
std::optional<std::string> data_url_mime_type(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (!trimmed.starts_with("data:")) {
    return std::nullopt;
  }
  const auto comma = trimmed.find(',', 5);
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  // For "data:image/png;base64,AAAA" the comma is at 21, the header is "image/png;base64", and
  // cutting the 7-character suffix leaves "image/png". Other parameters before the suffix stay in
  // the result.
  const std::string_view header = trimmed.substr(5, comma - 5);
  constexpr std::string_view kSuffix = ";base64";
  if (header.size() < kSuffix.size() || !header.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(header.substr(0, header.size() - kSuffix.size()));
}

void strip_media(nlohmann::json& value, std::vector<std::string>& media);

void redact_media_field(nlohmann::json& object, const std::string& key, const std::optional<std::string>& mime,
                        std::vector<std::string>& media) {
  // Without a known image or audio type the field keeps its data and nothing is collected.
  if (!mime || !is_media_type(*mime)) {
    return;
  }
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return;
  }
  nlohmann::json item = nlohmann::json::object();
  item["type"] = mime->starts_with("audio/") ? "audio" : "image";
  item["data"] = *it;
  item["mimeType"] = *mime;
  // Run for its effect on the media list; the character counts it adds to this temporary object
  // are dropped with it.
  strip_media(item, media);
  *it = kImageMarker;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

bool type_is(const nlohmann::json& object, std::string_view type) {
  const auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

void redact_inline_data(nlohmann::json& object, const char* member, std::vector<std::string>& media) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_object()) {
    return;
  }
  std::optional<std::string> mime;
  // A "mime_type" that is present decides alone, even when it is not a string; "mimeType" is read
  // only in its absence.
  if (it->contains("mime_type")) {
    mime = string_member(*it, "mime_type");
  } else {
    mime = string_member(*it, "mimeType");
  }
  redact_media_field(*it, "data", mime, media);
}

// Rewrites the value in place, depth first. The known layouts are handled at each object before
// its members are entered, and media are appended in the order they are met.
void strip_media(nlohmann::json& value, std::vector<std::string>& media) {
  if (value.is_array()) {
    for (auto& element : value) {
      strip_media(element, media);
    }
    return;
  }
  if (!value.is_object()) {
    return;
  }
  // Nothing beneath a tool_use object is changed, so the arguments of a call stay as they were.
  if (type_is(value, "tool_use")) {
    return;
  }
  // No type is read from the object here, so bare base64 is labelled image/png. A string that is
  // already a data URL keeps its own header.
  if (type_is(value, "input_image")) {
    redact_media_field(value, "image_url", std::string("image/png"), media);
  }
  if (type_is(value, "image_generation_call")) {
    redact_media_field(value, "result", std::string("image/png"), media);
  }
  if (type_is(value, "image")) {
    const auto source = value.find("source");
    if (source != value.end() && source->is_object() && type_is(*source, "base64")) {
      redact_media_field(*source, "data", string_member(*source, "media_type"), media);
    }
  }
  redact_inline_data(value, "inline_data", media);
  redact_inline_data(value, "inlineData", media);
  // The temporary objects made by redact_media_field and project_resource have this shape, so
  // their data URLs are built here too.
  const bool is_image = type_is(value, "image");
  if ((is_image || type_is(value, "audio")) && value.contains("data") && value["data"].is_string()) {
    // A copy is needed because the trimmed view below points into it while the member itself is
    // overwritten.
    const std::string data = value["data"].get<std::string>();
    const std::uint64_t chars = count_base64_chars(data);
    // Stops at the largest value instead of wrapping around when the count is multiplied by 3.
    const std::uint64_t tripled = chars > std::numeric_limits<std::uint64_t>::max() / 3
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : chars * 3;
    // Four base64 characters carry three bytes, rounded up: 10 characters give 30, then 7 plus 1,
    // so 8. Padding is counted, which makes this an upper estimate: "AA==" gives 3 for a single
    // byte.
    const std::uint64_t estimate = tripled / 4 + (tripled % 4 != 0 ? 1 : 0);
    std::optional<std::string> mime = string_member(value, "mimeType");
    const std::string_view trimmed = trim(data);
    // A declared mimeType wins; the data URL's header is asked only when there is none.
    if (!mime) {
      mime = data_url_mime_type(trimmed);
    }
    if (mime && is_media_type(*mime)) {
      // Existing data URLs are collected with their own header, since adding another would give a
      // URL within a URL.
      if (trim_start(data).starts_with("data:")) {
        media.emplace_back(trimmed);
      } else {
        media.push_back("data:" + *mime + ";base64," + std::string(trimmed));
      }
    }
    value["data"] = is_image ? kImageMarker : kAudioMarker;
    value["omittedBase64Chars"] = chars;
    value["estimatedBytes"] = estimate;
  }
  // Members with these names are not descended into at any depth, which leaves tool definitions
  // and call data under them unchanged.
  static constexpr std::array<std::string_view, 5> kNeverEntered = {
      "tools", "parameters", "functionCall", "input_schema", "functionResponse"};
  for (auto& [key, member] : value.items()) {
    bool skip = false;
    for (const auto name : kNeverEntered) {
      skip = skip || key == name;
    }
    if (!skip) {
      strip_media(member, media);
    }
  }
}

// Stricter than next_scalar, which accepts malformed bytes as characters: here one bad sequence
// rejects the whole text. Empty input is valid.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c >> 5) == 0x6) {
      length = 2;
      value = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      length = 3;
      value = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      length = 4;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) {
        return false;
      }
      value = (value << 6) | (cont & 0x3F);
    }
    // Rejects values written with more bytes than they need, such as C0 80 for 0.
    const bool overlong = (length == 2 && value < 0x80) || (length == 3 && value < 0x800) ||
                          (length == 4 && value < 0x10000);
    // Also rejects surrogates, such as ED A0 80 for U+D800, and values past the end of Unicode,
    // such as F4 90 80 80 for 0x110000.
    if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

void project_resource(nlohmann::json& item, std::vector<std::string>& media) {
  const auto resource = item.find("resource");
  if (resource == item.end() || !resource->is_object()) {
    return;
  }
  const auto blob = resource->find("blob");
  if (blob == resource->end() || !blob->is_string()) {
    return;
  }
  // The resource's own mimeType comes first, then the type noted under storedMedia, and this
  // default last. The choice decides whether the blob is collected as media, decoded as text or
  // just replaced by a marker.
  std::string mime = "application/octet-stream";
  if (auto own = string_member(*resource, "mimeType")) {
    mime = *own;
  } else {
    const auto stored = resource->find("storedMedia");
    if (stored != resource->end() && stored->is_object()) {
      if (auto stored_mime = string_member(*stored, "mime_type")) {
        mime = *stored_mime;
      }
    }
  }
  if (is_media_type(mime)) {
    nlohmann::json temporary = nlohmann::json::object();
    temporary["type"] = mime.starts_with("audio/") ? "audio" : "image";
    temporary["data"] = *blob;
    temporary["mimeType"] = mime;
    strip_media(temporary, media);
    (*resource)["blob"] = temporary["data"];
  } else if (mime.starts_with("text/")) {
    const auto decoded = base64_decode(blob->get_ref<const std::string&>());
    // Decoded bytes go into a JSON string, which has to be valid UTF-8; otherwise the blob gets
    // the marker for undecodable text.
    if (decoded && valid_utf8(*decoded)) {
      (*resource)["decodedText"] = *decoded;
      (*resource)["blob"] = kDecodedTextMarker;
    } else {
      (*resource)["blob"] = kUndecodableTextMarker;
    }
  } else {
    (*resource)["blob"] = kBinaryResourceMarker;
  }
}

void project_media_payload(nlohmann::json& value, std::vector<std::string>& media) {
  if (!value.is_object()) {
    return;
  }
  const auto results = value.find("results");
  // A combined outcome, as a parallel run presents it, keeps its children's outcomes here, each
  // with an output of its own.
  if (results != value.end() && results->is_array()) {
    for (auto& element : *results) {
      project_media_payload(element, media);
    }
  }
  const auto output = value.find("output");
  if (output == value.end() || !output->is_object()) {
    return;
  }
  const auto content = output->find("content");
  if (content == output->end() || !content->is_array()) {
    return;
  }
  for (auto& item : *content) {
    if (!item.is_object()) {
      continue;
    }
    if (type_is(item, "image") || type_is(item, "audio")) {
      // Only these five members are handed over, so strip_media does not walk into whatever else
      // the item holds.
      nlohmann::json temporary = nlohmann::json::object();
      for (const char* key : {"type", "data", "mimeType", "widthPx", "heightPx"}) {
        const auto it = item.find(key);
        temporary[key] = it == item.end() ? nlohmann::json(nullptr) : *it;
      }
      strip_media(temporary, media);
      for (auto& [key, member] : temporary.items()) {
        // Members the item lacked were set to null above and are not copied back. The marker and
        // the two size members that strip_media adds do reach the item.
        if (!member.is_null()) {
          item[key] = member;
        }
      }
    } else if (type_is(item, "resource")) {
      project_resource(item, media);
    }
  }
}

}  // namespace

void strip_inline_media(nlohmann::json& value, std::vector<std::string>& media) { strip_media(value, media); }

// Looks further than strip_media (it enters tool definitions and calls too):
// a false "maybe" costs only the stripping it would have done anyway.
namespace {

// Both lists must cover the names strip_media looks for, or a value that needs stripping would be
// reported as having none. The text scan also relies on each name beginning with "i" or "a".
constexpr std::string_view media_types[] = {"input_image", "image_generation_call", "image", "audio"};
constexpr std::string_view media_keys[] = {"inline_data", "inlineData"};

}  // namespace

// Stops at the first sign of media. The inline keys count by their presence alone, whether or not
// they hold usable data.
bool may_hold_inline_media(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (may_hold_inline_media(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const std::string_view type : media_types) {
    if (type_is(value, type)) return true;
  }
  for (const std::string_view key : media_keys) {
    if (value.contains(key)) return true;
  }
  for (const auto& member : value) {
    if (may_hold_inline_media(member)) return true;
  }
  return false;
}

// Looks for a listed name in quotes anywhere, as a key or as a value, so {"x":"image"} also
// answers yes.
bool text_may_hold_inline_media(std::string_view compact_text) {
  // Such a name is written as itself between quotes: it has nothing to escape.
  // Each begins with "i" or "a", which few other strings of a body do. In
  // compact text a quote after a backslash is one inside a string, never the
  // start of one.
  const char* const data = compact_text.data();
  // Reads the byte after the given place, so it may be called only for places before the last
  // byte.
  const auto named_at = [&](std::size_t at) {
    if (data[at] != '"' || (data[at + 1] != 'i' && data[at + 1] != 'a')) return false;
    if (at > 0 && data[at - 1] == '\\') return false;
    const auto quoted = [&](std::string_view name) {
      // The size test keeps the closing quote inside the text: "audio" at place 0 needs index 6,
      // hence at least 7 bytes.
      return compact_text.size() - at > name.size() + 1 && compact_text.compare(at + 1, name.size(), name) == 0 &&
             compact_text[at + 1 + name.size()] == '"';
    };
    for (const std::string_view name : media_types)
      if (quoted(name)) return true;
    for (const std::string_view name : media_keys)
      if (quoted(name)) return true;
    return false;
  };
  // The last byte cannot start a quoted name, so the scan ends before it. Empty text is set to 0
  // because subtracting 1 from its size would wrap around.
  const std::size_t last = compact_text.empty() ? 0 : compact_text.size() - 1;
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: a quote with "i" or "a" after it.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i i = _mm_set1_epi8('i');
  const __m128i a = _mm_set1_epi8('a');
  // The second load reads up to at + 16, which this condition keeps within the text. With 20
  // bytes, last is 19: one block covers places 0 to 15 and the loop below takes 16 to 18.
  for (; last - at >= 16; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, quote),
                                      _mm_or_si128(_mm_cmpeq_epi8(next, i), _mm_cmpeq_epi8(next, a)));
    // Each set bit marks one candidate place. The lowest is tested and then cleared by mask &
    // (mask - 1), so a mask of 0101 tests places 0 and 2.
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      if (named_at(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
    }
  }
#endif
  // Takes the places left over from the blocks, or the whole text where SSE2 is not available.
  for (; at < last; ++at) {
    if (named_at(at)) return true;
  }
  return false;
}

// The caller's result stays intact, and new entries go behind those already in the media list.
nlohmann::json extract_result_media(const nlohmann::json& result, std::vector<std::string>& media) {
  nlohmann::json copy = result;
  project_media_payload(copy, media);
  return copy;
}

}  // namespace morvane::db::schema
