#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 9 to 10: checksums of an epoch's request prefix and compaction
// summary, kept beside them (rows stored before have none and are read as
// they are), and the calls still without a result or not yet shown to the
// model found without reading all of a session's calls.
extern const std::string_view kChunkDSql;

}  // namespace morvane::db::schema
