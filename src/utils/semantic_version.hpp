#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// "major.minor.patch[-pre.release][+build.meta]", numbers without leading
// zeros, identifiers of [0-9A-Za-z-].
struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
  bool operator==(const SemanticVersion&) const = default;
};

// "invalid semantic version: {text}" on anything else.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: the numbers, then the pre-release (a version with one is lower
// than the same version without; identifiers compared numerically when both
// are numbers, numbers below words, a shorter list below a longer one it
// begins), then build metadata as the last tie-break (none lowest).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace morvane
