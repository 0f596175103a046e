#pragma once

#include <expected>
#include <string>

#include "db/sqlite_error.hpp"

namespace morvane::file_access {

// The storage functions of this area report a failed statement by its text.
inline std::unexpected<std::string> sql_error(const db::SqliteError& error) { return std::unexpected(error.message); }

}  // namespace morvane::file_access
