#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 6 or 7 to 8: the run journal tables, their full-text mirror and the
// triggers that keep history append-only. Marks every conversation present at
// upgrade time as a legacy import.
extern const std::string_view kChunkBSql;

}  // namespace morvane::db::schema
