#pragma once

#include <expected>
#include <string>

namespace morvane::db {
class Connection;
}

namespace morvane::db::schema {

// Brings every interrupted, unpresented "parallel_capability_run" call of an
// upgraded journal to a definite state: a parent with an outcome is
// presented; one whose children all finished or never started gets an
// outcome assembled from them (the unstarted ones closed as cancelled) and is
// presented; one with an uncertain child is left alone. Runs on the open
// upgrade transaction after the chunks; every write belongs to it.
std::expected<void, std::string> journal_recover_at_open(Connection& tx);

}  // namespace morvane::db::schema
