/*
 * Finds the media of a turn that its request cannot carry and marks each with a short text that
 * takes its place. request_with_sendable_media walks the messages, asks unsendable_media_reason
 * about each data URL, and for a hit builds a name from the tool's output or the message's own
 * text. The request passed in is only read; marks go into a copy. The reason, the kind and the
 * attachment name all rest on inline_medium, so a data URL it rejects is never marked.
 */
#include "model/service/sendable_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "model/codecs/gemini_codec.hpp"
#include "model/codecs/media_image_size.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {
namespace {

// The formats the tools and every provider share, all of which the image
// loaders read: bytes of one of these that give no size are no image.
constexpr std::array<std::string_view, 4> read_image_types = {"image/png", "image/jpeg", "image/gif", "image/webp"};

constexpr std::string_view attachment_source_prefix = "attachment:";
// The root counts as depth 0, so values nested up to eight levels below it are searched; this
// bounds the recursion on whatever a tool returned.
constexpr int max_name_depth = 8;
// A name is kept short whatever a tool lists.
constexpr std::size_t max_name_scalars = 200;

// Both members are views into the data URL, so a medium may not outlive the string it was cut
// from.
struct InlineMedium {
  std::string_view type;
  std::string_view base64;
};

// A base64 data URL as the encoders take it; none for anything they refuse
// or name themselves.
std::optional<InlineMedium> inline_medium(std::string_view data_url) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view base64_marker = ";base64";
  const std::string_view url = trim_unicode_whitespace(data_url);
  if (!url.starts_with(scheme)) return std::nullopt;
  const auto comma = url.find(',', scheme.size());
  if (comma == std::string_view::npos) return std::nullopt;
  // For "data:image/png;base64,AAAA" the comma is at 21, the header is the 16 characters from 5,
  // and dropping the 7 of ";base64" leaves the type "image/png".
  const std::string_view header = url.substr(scheme.size(), comma - scheme.size());
  if (!header.ends_with(base64_marker)) return std::nullopt;
  InlineMedium medium{header.substr(0, header.size() - base64_marker.size()), url.substr(comma + 1)};
  // Blankness is tested on trimmed copies, but the views are returned untrimmed; whoever decodes
  // the base64 trims it first.
  if (trim_unicode_whitespace(medium.type).empty() || trim_unicode_whitespace(medium.base64).empty())
    return std::nullopt;
  return medium;
}

std::string_view medium_kind(std::string_view type) {
  if (type.starts_with("image/")) return "image";
  if (type.starts_with("audio/")) return "audio";
  if (type.starts_with("video/")) return "video";
  return "medium";
}

// The images a tool lists with its result ("images": [{"fileName"|"path"}]),
// one per medium, in the order of the media.
const nlohmann::json* listed_images(const nlohmann::json& value, std::size_t count, int depth) {
  if (depth > max_name_depth) return nullptr;
  if (value.is_object()) {
    // The list is taken only when it has as many entries as there are media, since the caller
    // pairs entry and medium by index. A list of another length is passed over and the search goes
    // on into the members, depth first.
    if (const auto images = value.find("images");
        images != value.end() && images->is_array() && images->size() == count) {
      return &*images;
    }
    for (const auto& [key, member] : value.items())
      if (const auto* found = listed_images(member, count, depth + 1)) return found;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (const auto* found = listed_images(element, count, depth + 1)) return found;
  }
  return nullptr;
}

std::optional<std::string> listed_name(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // "fileName" wins over "path"; a blank or non-text value falls through to the next key.
  for (const char* key : {"fileName", "path"}) {
    const auto found = entry.find(key);
    if (found != entry.end() && found->is_string() && !trim_unicode_whitespace(found->get_ref<const std::string&>()).empty())
      return std::string(cut_to_scalars(found->get_ref<const std::string&>(), max_name_scalars));
  }
  return std::nullopt;
}

std::string result_medium_name(const ModelToolResult& result, std::size_t index) {
  if (const auto* images = listed_images(result.output, result.media.size(), 0)) {
    // The index is in range because listed_images accepts only a list as long as result.media.
    if (auto name = listed_name((*images)[index])) return fmt::format("'{}'", *name);
  }
  // Without a listed name the medium is counted from one: index 0 gives "1 of this result".
  return fmt::format("{} of this result", index + 1);
}

// An attached image is named by the source id its message gives the bytes.
std::string message_medium_name(const TextContent& text, std::size_t index) {
  if (const auto medium = inline_medium(text.media[index].data_url)) {
    if (const auto bytes = base64_decode(trim_unicode_whitespace(medium->base64))) {
      // The hash is of the decoded bytes, not of the base64 text, so the name is found only where
      // the message cites these very bytes.
      const std::string source = fmt::format("{}{}:", attachment_source_prefix, sha256_hex(*bytes));
      if (const auto at = text.content.find(source); at != std::string::npos) {
        // The name runs to the end of its line. On the last line `end` is npos, and substr then
        // stops at the end of the text.
        const auto end = text.content.find_first_of("\r\n", at);
        return fmt::format("'{}'", std::string_view(text.content).substr(at, end - at));
      }
    }
  }
  return fmt::format("{} of this message", index + 1);
}

bool sends_media(const TextContent& text) {
  return text.role == ModelMessageRole::User || text.role == ModelMessageRole::System;
}

}  // namespace

std::optional<std::string_view> unsendable_media_reason(EndpointProtocol protocol, bool provider_counts,
                                                        std::string_view data_url) {
  const auto medium = inline_medium(data_url);
  if (!medium) return std::nullopt;
  if (std::ranges::find(read_image_types, medium->type) != read_image_types.end()) {
    // Only the header is read: bytes that give the image's size are sent.
    if (data_url_image_size(data_url) || !image_reader_available()) return std::nullopt;
    return unreadable_image_reason;
  }
  // Every other image has a conservative bound, or its encoder names it.
  if (medium->type.starts_with("image/") || provider_counts) return std::nullopt;
  // Reached only by types other than images when the provider does not count; under other
  // protocols such media get no reason here.
  if (protocol == EndpointProtocol::GeminiGenerateContent && gemini_inline_media_type(medium->type))
    return unbounded_media_reason;
  return std::nullopt;
}

std::string omitted_media_text(std::string_view data_url, std::string_view name, std::string_view reason) {
  const auto medium = inline_medium(data_url);
  return fmt::format("[{} {} omitted: {}]", medium ? medium_kind(medium->type) : "medium", name, reason);
}

std::optional<ModelTurnRequest> request_with_sendable_media(const ModelTurnRequest& request, EndpointProtocol protocol,
                                                            bool provider_counts) {
  std::optional<ModelTurnRequest> sendable;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const Content& message = request.messages[i];
    const auto* text = std::get_if<TextContent>(&message);
    const auto* result = std::get_if<ToolResultContent>(&message);
    const std::vector<ModelInputMedia>* media = nullptr;
    if (text != nullptr && sends_media(*text)) media = &text->media;
    if (result != nullptr) media = &result->result.media;
    if (media == nullptr) continue;
    for (std::size_t k = 0; k < media->size(); ++k) {
      const std::string& data_url = (*media)[k].data_url;
      const auto reason = unsendable_media_reason(protocol, provider_counts, data_url);
      if (!reason) continue;
      // The copy is made at the first medium to be marked, so a request with none costs no copy
      // and gives none back.
      if (!sendable) sendable = request;
      Content& copy = sendable->messages[i];
      // The copy's message holds the same alternative as the original's at this position, so
      // std::get cannot throw here.
      auto& target = text != nullptr ? std::get<TextContent>(copy).media : std::get<ToolResultContent>(copy).result.media;
      const std::string name = text != nullptr ? message_medium_name(*text, k) : result_medium_name(result->result, k);
      // The medium keeps its place and its data URL and only gains the text, so the indexes of the
      // others do not shift.
      target[k].omitted = omitted_media_text(data_url, name, *reason);
    }
  }
  return sendable;
}

}  // namespace morvane::model
