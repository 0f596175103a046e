#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 10 to 11: a call found from its result's sequence number, so that a
// join from a session's outcomes to their calls reads only the calls it needs.
extern const std::string_view kChunkESql;

}  // namespace morvane::db::schema
