#pragma once

#include <string_view>

namespace morvane::db::schema {

// Every table and index of schema 5, in creation order. Runs only on a new,
// empty file, followed by the migration chunks.
extern const std::string_view kBaseSchemaSql;

}  // namespace morvane::db::schema
