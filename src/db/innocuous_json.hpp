#pragma once

struct sqlite3;

namespace morvane::db {

// The schema checks its JSON columns with json_valid(). SQLite 3.40 does not
// mark its JSON functions innocuous, so with trusted_schema OFF every schema
// that uses one is refused. This registers, on one connection, a
// json_valid(X) flagged innocuous and deterministic that answers exactly as
// SQLite's own does (it asks a private in-memory connection of the calling
// thread). Returns SQLite's result code.
int register_innocuous_json_valid(sqlite3* db);

}  // namespace morvane::db
