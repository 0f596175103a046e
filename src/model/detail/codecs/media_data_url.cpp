/*
 * Cuts the MIME type out of a data URL by looking only at the text before its first comma.
 */
#include "model/detail/codecs/media_data_url.hpp"

#include "utils/text.hpp"

namespace morvane::model {

std::optional<std::string> data_url_mime(std::string_view data_url) {
  constexpr std::string_view prefix = "data:";
  constexpr std::string_view marker = ";base64";
  const auto text = trim_unicode_whitespace(data_url);
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto rest = text.substr(prefix.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto head = rest.substr(0, comma);
  // Parameters ahead of the marker stay in the result: "data:text/plain;charset=utf-8;base64,QQ=="
  // gives "text/plain;charset=utf-8".
  if (!head.ends_with(marker)) return std::nullopt;
  return std::string(head.substr(0, head.size() - marker.size()));
}

}  // namespace morvane::model
