#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::model {

// Characters other than white space after the first comma of a data URL (the
// whole text when it has none): the size of its base64 payload.
std::size_t payload_base64_chars(std::string_view text);

}  // namespace morvane::model
