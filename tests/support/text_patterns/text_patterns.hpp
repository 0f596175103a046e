#pragma once

#include <string>
#include <string_view>
#include <vector>

// Regular expressions (ECMAScript syntax) for the tests' checks, compiled in
// one place: std::regex costs seconds of compile time in every file that
// uses it.
namespace morvane::testing {

// Whether all of `text` matches `pattern`.
bool whole_match(std::string_view text, std::string_view pattern);
// The same, with the match's groups (0: the whole) in `groups`.
bool whole_match(std::string_view text, std::string_view pattern, std::vector<std::string>& groups);

// Whether some part of `text` matches `pattern`.
bool part_match(std::string_view text, std::string_view pattern);
// The same, with the first match's groups (0: the match) in `groups`.
bool part_match(std::string_view text, std::string_view pattern, std::vector<std::string>& groups);

// `text` with every match of `pattern` replaced by `replacement` ($1 for a
// group).
std::string replace_matches(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace morvane::testing
