#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::documents {

// {"query", "results": [{"offset", "snippet"}]}: non-overlapping matches of
// the "query" argument, byte offsets, snippets cut from the given text.
nlohmann::json search_text_matches(std::string_view text, const nlohmann::json& arguments);

// A non-negative JSON integer bounded as the readers bound counts: 0 becomes
// 1, above `max` becomes `max`; anything else is `fallback`.
std::uint64_t bounded_count(const nlohmann::json& arguments, const char* key, std::uint64_t max,
                            std::uint64_t fallback);

}  // namespace morvane::documents
