#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 11 to 12: the full-text mirror skips the journal's bookkeeping rows
// (tool starts, turn ends, progress counters), which hold ids, hashes and
// counters and no text anyone searches for; indexing them cost every turn a
// segment flush. Rows indexed before stay in the index and leave it with
// their events. The kinds are compared one by one: an IN list would build
// a temporary table on every insert.
extern const std::string_view kChunkFSql;

}  // namespace morvane::db::schema
