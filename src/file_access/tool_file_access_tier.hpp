#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

// The key under which a tool call's path arguments are matched against the
// path being asked about: ASCII letters lower-cased, trailing "/" removed.
// Folding here can only widen which arguments count, so it can only raise
// the tier asked for, never grant anything.
std::string tool_path_key(std::string_view path);

// The tier a built-in tool call needs on `path`: the highest tier among the
// call's path arguments at or below it, else the call's default tier.
FileAccessTier tool_call_required_tier(std::string_view tool_id, const nlohmann::json& arguments,
                                       std::string_view path);

// The tier judged from the tool id alone (and, for patches, the patch text).
FileAccessTier tool_call_default_tier(std::string_view tool_id, const nlohmann::json& arguments);

}  // namespace morvane::file_access
