#pragma once

// What an attachment's bytes and names say about it: the payload type by
// signature, UTF-16 text with a byte-order mark, the stored file name.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::workspace {

// "image/png", "image/jpeg", "image/gif", "image/webp", "audio/wav",
// "application/pdf" or "video/mp4" by the leading bytes; none otherwise.
std::optional<std::string> detect_payload_mime(std::string_view bytes);

enum class Utf16Order { little_endian, big_endian };

// Text that begins with the byte-order mark of `order` and decodes to plain
// text (LF line ends, no stray controls); none otherwise.
std::optional<std::string> decode_utf16_text(std::string_view bytes, Utf16Order order);

// Letters, digits, "-", "." and "_" stay, any other character becomes one
// "_"; leading and trailing dots go, and every run of two or more dots left
// inside becomes one "_", so that no later path check refuses the name.
std::string sanitize_file_name(std::string_view name);

// Exactly "image/jpeg", "image/png", "image/gif" or "image/webp".
bool is_model_supported_image(std::string_view mime_type);

// The extension of a stored file by its declared type ("bin" for unknown ones).
std::string_view stored_extension_for_mime(std::string_view mime_type);

// The type of a name's extension for content that is not text.
std::string binary_mime_for_file_name(std::string_view file_name);

}  // namespace morvane::workspace
