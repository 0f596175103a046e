#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "db/db_handle.hpp"

namespace morvane::db {

// The one entry to the database at start-up: creates the file's folder (and
// its missing ancestors, owner-only), takes the ownership lock, brings the
// file to the current schema on a connection of its own, closes it, starts
// the kernel and returns the
// handle that every service shares. The error text ends start-up.
std::expected<DbHandle, std::string> open_database(std::filesystem::path path);

}  // namespace morvane::db
