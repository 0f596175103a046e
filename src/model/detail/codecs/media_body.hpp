#pragma once

// The inline image and audio payloads of a provider request body, taken out
// so that the body's text can be measured without them.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema/result_media.hpp"

namespace morvane::model {

inline constexpr std::string_view image_payload_marker = db::schema::inline_image_marker;
inline constexpr std::string_view audio_payload_marker = db::schema::inline_audio_marker;

struct ExtractedBodyMedia {
  // One data URL per medium, in the order met.
  std::vector<std::string> media;
  // The body with each medium's base64 text replaced by a marker.
  nlohmann::json stripped;
};

// Recognizes "input_image" and "image_generation_call" items, Anthropic base64
// image sources, Gemini inline data and bare "image"/"audio" items; tool
// definitions, tool calls and function responses are never entered.
ExtractedBodyMedia extract_body_media(const nlohmann::json& body);

}  // namespace morvane::model
