#pragma once

#include <string>

namespace morvane::json {

// `depth` arrays, each inside the one before: "[[[]]]" for 3.
inline std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace morvane::json
