#pragma once

#include "utils/json/enums.hpp"

namespace morvane::file_access {

// read < write < delete; stored and written as "read", "write", "delete".
using FileAccessTier = json::FileAccessTier;
using json::tier_at_least;

// The conversion failure of a stored tier text.
inline constexpr const char* kTierConversionFailed = "File access tier must explicitly be Read, Write or Delete.";

}  // namespace morvane::file_access
