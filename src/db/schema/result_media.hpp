#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace morvane::db::schema {

// Copy of a tool result in which inline image, audio and resource payloads
// are replaced by markers; the image and audio payloads are appended to
// `media` as data URLs, in the order met. Never fails.
nlohmann::json extract_result_media(const nlohmann::json& result, std::vector<std::string>& media);

inline constexpr std::string_view inline_image_marker = "[base64 omitted; sent as typed image content]";
inline constexpr std::string_view inline_audio_marker = "[base64 omitted from prompt text]";

// Replaces, in place, the base64 text of each inline image or audio medium of
// a provider body ("input_image" and "image_generation_call" items, base64
// image sources, Gemini inline data, bare "image"/"audio" items) by its
// marker and appends its data URL to `media`; tool definitions, tool calls
// and function responses are never entered.
void strip_inline_media(nlohmann::json& value, std::vector<std::string>& media);

// False only when strip_inline_media would leave `value` as it is: no item
// of a media type and no inline data anywhere. Reads without copying.
bool may_hold_inline_media(const nlohmann::json& value);

// False only when the compact text of a value cannot hold what
// may_hold_inline_media looks for: none of its type names or keys appears
// as a whole JSON string. A quick test before walking a large value.
bool text_may_hold_inline_media(std::string_view compact_text);

}  // namespace morvane::db::schema
