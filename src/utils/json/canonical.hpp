#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// The one text form of JSON that is hashed or compared across restarts:
// object keys in ascending byte order, no blanks, only `"`, `\` and control
// characters escaped, integers in plain decimal, floating values in their
// shortest round-trip form (always with a fraction or exponent). Its bytes
// must never change.
std::string canonical_json(const nlohmann::json& value);

}  // namespace morvane::json
