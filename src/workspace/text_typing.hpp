#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::workspace {

// The MIME type of a text-like file by the extension of its last path
// component (ASCII case ignored); none for other or missing extensions.
std::optional<std::string> text_mime_for_extension(std::string_view path);

// Whether valid UTF-8 bytes pass the text test of normalize_plain_text,
// without copying them.
bool is_plain_text(std::string_view text);

// Valid UTF-8 text without a leading byte-order mark and with LF line ends,
// or none when it holds NUL, or another control character besides tab, LF,
// FF and CR within its first 4096 characters.
std::optional<std::string> normalize_plain_text(std::string_view text);

}  // namespace morvane::workspace
