#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// The one text form of JSON that is hashed or compared across restarts:
// object keys in ascending byte order, no blanks, only `"`, `\` and control
// characters escaped, integers in plain decimal, floating values in their
// shortest round-trip form (always with a fraction or exponent). Its bytes
// must never change.
std::string canonical_json(const nlohmann::json& value);

// True only when `text` is the canonical form of the value it reads as, so
// that reading it and writing it again would give the very same bytes: stored
// text of that form may be passed on as it is. Some canonical texts are
// answered false all the same (keys holding an escape, integers of more than
// 18 digits, nesting deeper than 64), to keep the check a single plain pass.
bool is_canonical_json_text(std::string_view text);

}  // namespace morvane::json
