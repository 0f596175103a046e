#pragma once

#include <expected>
#include <string>

namespace morvane {

// A received HTTP body as UTF-8 text, without any replacement; invalid bytes
// fail with the position of the first bad sequence.
std::expected<std::string, std::string> decode_text_body(std::string bytes);

}  // namespace morvane
