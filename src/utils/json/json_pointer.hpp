#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// The value a JSON Pointer (RFC 6901) selects inside `value`, or null when
// it selects nothing: a pointer that is not empty and does not begin with
// "/", a missing member, an index that is not plain decimal or is past the
// end, "-", or a bad "~" escape. Never throws.
const nlohmann::json* select_json_pointer(const nlohmann::json& value, std::string_view pointer);

}  // namespace morvane::json
