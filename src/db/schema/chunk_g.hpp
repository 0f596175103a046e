#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 12 to 13: a process run started from inside another one (a
// sub-process node, a node's call of the run tool) names that run, so that
// the runs of one tree can be counted and a restart keeps its place in it.
// Runs stored before have no such link and count as roots.
extern const std::string_view kChunkGSql;

}  // namespace morvane::db::schema
