#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/access_root.hpp"

namespace morvane::file_access {

inline constexpr const char* kEnterpriseDenied =
    "Enterprise policy denies {} access to '{}'. Local approval cannot override this policy.";
inline constexpr const char* kAccessNotApproved = "{} access is not approved for '{}'.";

// The root whose tier holds for the path, or none. Enterprise roots that
// cover the path decide alone (any unusable one blocks it; else the lowest
// tier); otherwise the usable root with the highest tier at the path (a
// root's read-only key lowers it), the later one on equal tiers. The grant
// carries that tier.
std::optional<EffectiveAccessRoot> effective_grant_for_path(std::string_view path, bool path_is_folder,
                                                            const std::vector<EffectiveAccessRoot>& roots);

// None when the path may be accessed with the tier, else the refusal text.
std::optional<std::string> access_denied_error(std::string_view path, bool path_is_folder, FileAccessTier required,
                                               const std::vector<EffectiveAccessRoot>& roots);

// The path of every folder root, in list order, usable or not.
std::vector<std::string> approved_folder_paths(const std::vector<EffectiveAccessRoot>& roots);

}  // namespace morvane::file_access
