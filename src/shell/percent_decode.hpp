#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::shell {

// What to do with a "%" not followed by two hexadecimal digits.
enum class MalformedEscape { keep, refuse };

// The bytes `text` percent-encodes. A malformed escape is kept as it is
// written, or refused (nothing).
std::optional<std::string> percent_decode(std::string_view text, MalformedEscape malformed);

// Percent-decodes `text`, keeping malformed escapes; bytes that do not form
// valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace morvane::shell
