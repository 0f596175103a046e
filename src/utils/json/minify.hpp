#pragma once

#include <string>
#include <string_view>

namespace morvane::json {

// Well-formed JSON text without the blanks between its tokens (and without a
// leading byte order mark); everything else, key order and repeated keys
// included, stays as written. Text that is not JSON comes out unspecified.
std::string minify_json_text(std::string_view text);

}  // namespace morvane::json
