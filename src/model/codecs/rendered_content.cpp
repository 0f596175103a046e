/*
 * Turns one message content into prompt text plus a list of media data URLs. The URLs of media
 * held directly by text and tool-result contents come first. Native provider items are then walked
 * for embedded base64, which is swapped for a note before the text is built, so raw bytes stay out
 * of the prompt.
 */
#include "model/codecs/rendered_content.hpp"

#include <fmt/format.h>

#include "model/codecs/media_ref.hpp"
#include "model/codecs/native_media.hpp"
#include "utils/base64.hpp"

namespace morvane::model {

std::expected<void, std::string> binary_evidence_note(std::vector<std::string>& media_data_urls,
                                                      std::string_view mime_type, nlohmann::json& data) {
  if (!data.is_string()) return std::unexpected(std::string(unresolved_evidence_error));
  const auto& encoded = data.get_ref<const std::string&>();
  auto bytes = base64_decode(encoded);
  if (!bytes) return std::unexpected(bytes.error());
  // The reference is made from the decoded bytes, while the data URL reuses the original base64
  // text. Data that does not decode returns the error before anything is changed.
  const auto media = payload_media_ref(mime_type, *bytes);
  if (mime_type.size() >= 6 && (mime_type.starts_with("image/") || mime_type.starts_with("audio/"))) {
    media_data_urls.push_back(fmt::format("data:{};base64,{}", mime_type, encoded));
  }
  // This assignment must stay last: encoded refers to the string inside data, which is destroyed
  // here.
  data = nlohmann::json{{"media", serialize_media_ref(media)}, {"notice", binary_evidence_notice}};
  return {};
}

std::expected<RenderedContent, std::string> render_native_items_text(const Content& content) {
  RenderedContent rendered;
  const std::vector<ModelInputMedia>* own_media = nullptr;
  if (const auto* text = std::get_if<TextContent>(&content)) own_media = &text->media;
  if (const auto* tool = std::get_if<ToolResultContent>(&content)) own_media = &tool->result.media;
  if (own_media != nullptr) {
    for (const auto& media : *own_media) rendered.media_data_urls.push_back(media.data_url);
  }
  // Only provider items with media are rewritten (their media become
  // notes), so only they are copied. The look for media changes nothing.
  bool has_media = false;
  if (std::holds_alternative<NativeContent>(content)) {
    // The const_cast is sound only while this callback leaves the JSON it is given unwritten.
    auto looked = for_each_native_media(const_cast<Content&>(content), [&has_media](std::string_view, nlohmann::json&) {
      has_media = true;
      return std::expected<void, std::string>{};
    });
    // A failed look is repeated on the copy, which gives the walk's own text.
    if (!looked) has_media = true;
  }
  if (has_media) {
    Content copy = content;
    auto walked = for_each_native_media(copy, [&rendered](std::string_view mime, nlohmann::json& data) {
      return binary_evidence_note(rendered.media_data_urls, mime, data);
    });
    if (!walked) return std::unexpected(walked.error());
    rendered.text = model_tool_result_value(copy);
    return rendered;
  }
  rendered.text = model_tool_result_value(content);
  return rendered;
}

}  // namespace morvane::model
