#pragma once

#include <expected>

#include "db/connection.hpp"
#include "db/db_error.hpp"

namespace morvane::db {

// The settings every connection of the kernel gets, in this order: busy
// timeout 15 s, foreign keys on, untrusted schema, fast secure delete, the
// defensive flag, room for 32766 bound parameters, and a json_valid() that
// an untrusted schema may use. Errors carry the op
// key "database.connection.configure" and the correlation id "startup".
std::expected<void, DbError> configure_connection(Connection& connection);

}  // namespace morvane::db
