#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 5 to 6: tiers on the user's file access grants and the tables of the
// organisation's file access policies.
extern const std::string_view kChunkASql;

}  // namespace morvane::db::schema
