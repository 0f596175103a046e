#pragma once

#include <string>
#include <string_view>

namespace morvane::db::schema {

// The script with each "ALTER TABLE <t> ADD COLUMN <definition>;" whose table
// the script itself created before folded into that CREATE TABLE, in the
// text SQLite gives a table's stored statement when it adds a column (the
// definition inserted, after ", ", before the comma that opens the table's
// constraints or else before its closing parenthesis). The schema made is
// the same; only SQLite's parse of the whole schema after every added column
// is saved. A statement it does not recognise is left as it is.
std::string fold_added_columns(std::string_view script);

}  // namespace morvane::db::schema
