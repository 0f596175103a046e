#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 13 to 14: an agent loop's iteration writes fewer pages. A chat
// run, which belongs to a conversation, no longer has an entry in the
// index of process-node runs. The journal's kind index keeps only the kinds its reads look up by kind (every such
// read keeps its plan), so the frequent provider, tool start and result rows
// no longer touch it. The search mirror is rebuilt without its per-row size
// table: rank functions count a row's tokens from its text instead. Every
// row it held stays, under its own rowid, so searches find what they found;
// its segments are merged two at a time, which rewrites fewer pages than
// SQLite's default policy.
extern const std::string_view kChunkHSql;

}  // namespace morvane::db::schema
