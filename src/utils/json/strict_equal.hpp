#pragma once

#include <nlohmann/json_fwd.hpp>

namespace morvane::json {

// Type-strict equality: an integer never equals a floating value (1 differs
// from 1.0), whatever their values; integers compare by value whether stored
// signed or unsigned; objects compare by key set, arrays in order.
bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace morvane::json
