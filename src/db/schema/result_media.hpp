#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace morvane::db::schema {

// Copy of a tool result in which inline image, audio and resource payloads
// are replaced by markers; the image and audio payloads are appended to
// `media` as data URLs, in the order met. Never fails.
nlohmann::json extract_result_media(const nlohmann::json& result, std::vector<std::string>& media);

}  // namespace morvane::db::schema
