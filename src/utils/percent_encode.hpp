#pragma once

// Percent-encoding of one URL path segment, for ids that callers put into
// request paths.

#include <string>
#include <string_view>

namespace morvane {

// One path segment: letters, digits, "-._~" and "!$&'()*+,;=:@" stay, every
// other byte is "%XX"; "." and ".." are escaped whole so that they stay a name.
std::string percent_encode_path_segment(std::string_view text);

// One path segment with only "-._~", letters and digits unescaped.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace morvane
