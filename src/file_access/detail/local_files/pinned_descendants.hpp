#pragma once

#include <expected>
#include <string>
#include <vector>

#include "file_access/local_path_authorization.hpp"

namespace morvane::file_access {

// Appends one delete request per descendant of the folder, depth first in
// enumeration order (each folder before its contents), walking with an
// explicit stack so that depth never exhausts the call stack. Every entry is
// pinned on its own on the way: a link or hard-link alias anywhere fails the
// walk with the pinning text, so a link is never entered.
std::expected<void, std::string> collect_pinned_descendants(const std::string& folder,
                                                            std::vector<LocalPathRequest>& requests);

}  // namespace morvane::file_access
