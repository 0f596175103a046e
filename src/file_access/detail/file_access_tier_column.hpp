#pragma once

#include <expected>
#include <string>

#include "file_access/file_access_tier.hpp"

namespace morvane::db {
class Statement;
}

namespace morvane::file_access {

// A tier stored in a text column. Anything but the exact texts "read",
// "write" or "delete" (another column type included) is the tier conversion
// failure; text that is not UTF-8 names its UTF-8 error.
std::expected<FileAccessTier, std::string> read_file_access_tier_column(const db::Statement& row, int column);

}  // namespace morvane::file_access
