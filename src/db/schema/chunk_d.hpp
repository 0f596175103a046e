#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 9 to 10: checksums of an epoch's request prefix and compaction
// summary, kept beside them. Rows stored before have none and are read as
// they are.
extern const std::string_view kChunkDSql;

}  // namespace morvane::db::schema
