#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "db/sqlite_error.hpp"

namespace morvane::db {

enum class DbAccess { Read, Write };

// Whether a write's commit waits for the disk. A deferred commit reaches the
// write-ahead log but is flushed by the next synced commit, which flushes
// everything logged before it: a power loss can drop a tail of deferred
// writes, never one without those before it, and a killed process loses none.
enum class Durability { Synced, Deferred };

enum class DbErrorKind {
  Application,
  AdmissionTimeout,
  ReentrantLease,
  Busy,
  Constraint,
  NotFound,
  Corrupt,
  WorkerUnavailable,
  Internal,
};

std::string_view access_name(DbAccess access) noexcept;
std::string_view kind_name(DbErrorKind kind) noexcept;
// Whether trying the same operation again can help; a property of the kind alone.
bool is_retryable(DbErrorKind kind) noexcept;

// Where an operation was submitted. The file name is static text (a
// source_location's), so a location copies without allocating.
struct CallerLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static CallerLocation from(const std::source_location& location);
};

// What one storage operation is: its dotted op key (static text, like
// "settings.load") and the caller's correlation id, both carried into every
// error of the operation.
struct OperationContext {
  std::string correlation_id;
  std::string_view op_key;
  Durability durability = Durability::Synced;
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Internal;
  std::string op_key;
  std::string correlation_id;
  std::string message;
  std::optional<std::int32_t> sqlite_primary;
  std::optional<std::int32_t> sqlite_extended;
  std::optional<CallerLocation> caller;
  // The SQLite failure the record was made from; kept for diagnostics, never printed.
  std::optional<SqliteError> source;

  bool retryable() const noexcept { return is_retryable(kind); }
};

DbError db_error(DbErrorKind kind, std::string_view op_key, std::string_view correlation_id,
                 std::string_view message);
DbError db_error_with_message(DbErrorKind kind, std::string_view op_key,
                              std::string_view correlation_id, std::string message);
DbError db_error(DbErrorKind kind, const OperationContext& context, std::string message);
DbError attach_caller_location(DbError error, CallerLocation caller);

// Kind by SQLite's primary result code: busy/locked -> Busy, corrupt/not a
// database -> Corrupt, constraint -> Constraint, a missing row -> NotFound,
// anything else -> Internal.
DbError classify_sqlite_error(const OperationContext& context, SqliteError failure);

// A closure that ended by throwing; `what` is the exception's text, or
// nullopt when it carried none.
DbError callback_panic_error(const OperationContext& context, std::optional<std::string_view> what);

// "Database operation '{}' failed: {} (kind={}, retryable={}, correlation_id={}...)".
std::string to_text(const DbError& error);

// What the storage facade hands to callers: an Application error's message
// alone, unchanged; every other kind in its full text form.
std::string db_error_text(DbError error);

}  // namespace morvane::db
