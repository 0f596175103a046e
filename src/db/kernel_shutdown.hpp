#pragma once

#include <expected>
#include <string>

#include "db/db_handle.hpp"

namespace morvane::db {

// Takes the kernel out of the handle (every later facade call fails with
// "Database storage kernel has not been started."), writes the statistics
// line under the target "storage", lets every job already queued finish,
// stops the workers and joins them; the writer ends with a TRUNCATE
// checkpoint. Blocking. A second call finds the handle empty and does nothing.
// The error is the rendered text of the first failing step.
std::expected<void, std::string> shutdown_storage(const DbHandle& handle);

}  // namespace morvane::db
