#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane {

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding (RFC 4648 section 5).
std::string base64url_encode_unpadded(std::string_view bytes);

// Strict standard base64: the length is a multiple of four, padding only as
// the canonical one or two final "=", no white space, unused bits zero. Any
// other input fails with a text naming the fault and its index.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace morvane
