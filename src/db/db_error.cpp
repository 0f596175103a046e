/*
 * Builds the error records of database operations and turns them into text. Both db_error
 * overloads and classify_sqlite_error go through db_error_with_message, which copies the op key
 * and correlation id into the record, so it does not depend on the lifetime of the context it came
 * from. The kind chosen on the way in alone decides whether the record counts as retryable. On the
 * way out db_error_text uses it to choose between the bare message and the full line from to_text.
 */
#include "db/db_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace morvane::db {

std::string_view access_name(DbAccess access) noexcept {
  return access == DbAccess::Read ? "Read" : "Write";
}

std::string_view kind_name(DbErrorKind kind) noexcept {
  switch (kind) {
    case DbErrorKind::Application: return "Application";
    case DbErrorKind::AdmissionTimeout: return "AdmissionTimeout";
    case DbErrorKind::ReentrantLease: return "ReentrantLease";
    case DbErrorKind::Busy: return "Busy";
    case DbErrorKind::Constraint: return "Constraint";
    case DbErrorKind::NotFound: return "NotFound";
    case DbErrorKind::Corrupt: return "Corrupt";
    case DbErrorKind::WorkerUnavailable: return "WorkerUnavailable";
    case DbErrorKind::Internal: return "Internal";
  }
  // Reached only by a value outside the enumerators; a new kind without a case above would also be
  // printed as Internal.
  return "Internal";
}

bool is_retryable(DbErrorKind kind) noexcept {
  return kind == DbErrorKind::AdmissionTimeout || kind == DbErrorKind::Busy ||
         kind == DbErrorKind::WorkerUnavailable;
}

CallerLocation CallerLocation::from(const std::source_location& location) {
  return CallerLocation{location.file_name(), location.line(), location.column()};
}

DbError db_error(DbErrorKind kind, std::string_view op_key, std::string_view correlation_id,
                 std::string_view message) {
  return db_error_with_message(kind, op_key, correlation_id, std::string(message));
}

DbError db_error_with_message(DbErrorKind kind, std::string_view op_key,
                              std::string_view correlation_id, std::string message) {
  DbError error;
  error.kind = kind;
  error.op_key = std::string(op_key);
  error.correlation_id = std::string(correlation_id);
  error.message = std::move(message);
  return error;
}

DbError db_error(DbErrorKind kind, const OperationContext& context, std::string message) {
  return db_error_with_message(kind, context.op_key, context.correlation_id, std::move(message));
}

DbError attach_caller_location(DbError error, CallerLocation caller) {
  error.caller = std::move(caller);
  return error;
}

DbError classify_sqlite_error(const OperationContext& context, SqliteError failure) {
  DbErrorKind kind = DbErrorKind::Internal;
  switch (failure.origin) {
    case SqliteError::Origin::no_rows:
      kind = DbErrorKind::NotFound;
      break;
    case SqliteError::Origin::other:
      kind = DbErrorKind::Internal;
      break;
    case SqliteError::Origin::result_code:
      // A failure without a code counts as 0, which no case lists, so it ends as Internal. The
      // cases hold primary codes: SQLite's extended code 2067, a unique constraint, carries 19 in
      // its low byte (2067 = 8 * 256 + 19) and so becomes Constraint.
      switch (failure.primary_code().value_or(0)) {
        case 5:   // SQLITE_BUSY
        case 6:   // SQLITE_LOCKED
          kind = DbErrorKind::Busy;
          break;
        case 11:  // SQLITE_CORRUPT
        case 26:  // SQLITE_NOTADB
          kind = DbErrorKind::Corrupt;
          break;
        case 19:  // SQLITE_CONSTRAINT
          kind = DbErrorKind::Constraint;
          break;
        default:
          kind = DbErrorKind::Internal;
          break;
      }
      break;
  }
  // Copies the message, since `failure` is still read below and moves into `source` only as the
  // last step.
  DbError error = db_error(kind, context, failure.message);
  // Both codes are set together or not at all; a missing row leaves them empty.
  if (failure.origin == SqliteError::Origin::result_code && failure.extended_code) {
    error.sqlite_primary = *failure.primary_code();
    error.sqlite_extended = *failure.extended_code;
  }
  error.source = std::move(failure);
  return error;
}

DbError callback_panic_error(const OperationContext& context, std::optional<std::string_view> what) {
  return db_error(DbErrorKind::Internal, context,
                  fmt::format("database callback panicked: {}", what.value_or("unknown panic payload")));
}

std::string to_text(const DbError& error) {
  // Each optional part brings its own leading comma, so an empty one leaves no gap before the
  // closing bracket.
  std::string codes;
  if (error.sqlite_primary && error.sqlite_extended) {
    codes = fmt::format(", sqlite_primary={}, sqlite_extended={}", *error.sqlite_primary, *error.sqlite_extended);
  }
  std::string caller;
  if (error.caller) {
    caller = fmt::format(", caller={}:{}:{}", error.caller->file, error.caller->line, error.caller->column);
  }
  return fmt::format("Database operation '{}' failed: {} (kind={}, retryable={}, correlation_id={}{}{})",
                     error.op_key, error.message, kind_name(error.kind), error.retryable(),
                     error.correlation_id, codes, caller);
}

std::string db_error_text(DbError error) {
  // A member of a parameter is not moved implicitly on return; without std::move the text would be
  // copied.
  if (error.kind == DbErrorKind::Application) return std::move(error.message);
  return to_text(error);
}

}  // namespace morvane::db
