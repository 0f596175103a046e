/*
 * Turns percent escapes back into bytes in one pass, copying everything else unchanged.
 */
#include "shell/percent_decode.hpp"

#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace morvane::shell {

std::optional<std::string> percent_decode(std::string_view text, MalformedEscape malformed) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text, otherwise the value is -1 and the escape is malformed.
    // "%41" gives 4 * 16 + 1 = 65, the letter "A"; "%4" is malformed.
    const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (malformed == MalformedEscape::refuse) {
      return std::nullopt;
    } else {
      bytes.push_back('%');
    }
  }
  return bytes;
}

std::string percent_decode_lossy(std::string_view text) {
  // Only `refuse` can return nothing, so the result can be dereferenced without a check.
  return decode_utf8_lossy(*percent_decode(text, MalformedEscape::keep));
}

}  // namespace morvane::shell
