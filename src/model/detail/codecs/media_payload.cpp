/*
 * Measures a payload by stepping through its UTF-8 text, without decoding the base64.
 */
#include "model/detail/codecs/media_payload.hpp"

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

std::size_t payload_base64_chars(std::string_view text) {
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = scan_utf8(text, pos);
    // A step that yields no scalar counts as one character, since it cannot be white space.
    if (step.kind != Utf8Step::Kind::scalar || !is_unicode_whitespace(step.scalar)) ++count;
    pos += step.length;
  }
  return count;
}

}  // namespace morvane::model
