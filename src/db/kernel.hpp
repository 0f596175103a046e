#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/kernel_stats.hpp"
#include "db/ownership_lock.hpp"

namespace morvane::db {

// The running storage kernel: up to eight reader threads and one writer
// thread, started as work comes for them, fed by two bounded job queues.
// Shared by reference; the ownership lock is held until the last reference
// goes.
class DatabaseKernel;

// Starts the kernel on a database file whose schema is already current: takes
// the ownership lock "{path}.lock", marks the file with the application id,
// switches it to WAL and parses the schema once. Every error carries the
// correlation id "startup".
std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path);
// The same with the ownership lock already taken by the caller (open_database
// takes it before it touches the schema).
std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path,
                                                                   OwnershipLock lock);
// The same on a database its caller has just opened and checked: that
// connection goes on as the writer's instead of a new one.
std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path,
                                                                   OwnershipLock lock, Connection checked);

// A snapshot of the kernel's counters.
KernelStats kernel_stats(const DatabaseKernel& kernel);

}  // namespace morvane::db
