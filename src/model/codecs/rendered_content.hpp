#pragma once

// A message as prompt text for summaries and exports: native media bytes are
// replaced by a reference and a notice, image and audio kept as data URLs.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/records/model_content.hpp"

namespace morvane::model {

struct RenderedContent {
  std::string text;
  std::vector<std::string> media_data_urls;

  friend bool operator==(const RenderedContent&, const RenderedContent&) = default;
};

inline constexpr std::string_view binary_evidence_notice =
    "Binary evidence retained in session export; supported media is attached separately.";
inline constexpr std::string_view unresolved_evidence_error =
    "context.recoverable: native evidence has unresolved media";

std::expected<RenderedContent, std::string> render_native_items_text(const Content& content);

// Replaces one medium's base64 text by {"media": its reference, "notice": ...},
// appending its data URL for image and audio types.
std::expected<void, std::string> binary_evidence_note(std::vector<std::string>& media_data_urls,
                                                      std::string_view mime_type, nlohmann::json& data);

}  // namespace morvane::model
