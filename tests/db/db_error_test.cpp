/*
 * Pins down how database failures are classified and put into words. A SQLite failure or a plain
 * message becomes a DbError with a kind; the kind decides whether a retry makes sense, and the
 * caller's location can be attached afterwards. Two renderings are compared throughout: to_text
 * gives the full diagnostic line, while db_error_text gives the same line except for application
 * errors, which it passes on bare. The expected strings are complete, so a change in wording,
 * order or punctuation fails here.
 */
#include "db/db_error.hpp"

#include <gtest/gtest.h>

namespace morvane::db {
namespace {

// The correlation id comes first and the operation name second, as the expected texts show.
const OperationContext kSave{"settings", "settings.section.save"};

TEST(DbErrorTest, SqliteFailuresAreClassifiedByPrimaryCode) {
  struct Case {
    SqliteError failure;
    DbErrorKind kind;
    std::string text;
  };
  // Extended codes must fall into the class of their primary code: 517 = 2 * 256 + 5 is Busy like
  // 5, and 2067 = 8 * 256 + 19 is Constraint. An empty message is filled in from the code, as the
  // row for 26 shows. Failures that did not come from SQLite leave both code fields out of the
  // text.
  const Case cases[] = {
      {SqliteError::from_code(5, "database is locked"), DbErrorKind::Busy,
       "Database operation 'settings.section.save' failed: database is locked (kind=Busy, retryable=true, "
       "correlation_id=settings, sqlite_primary=5, sqlite_extended=5)"},
      {SqliteError::from_code(517, "database is locked"), DbErrorKind::Busy,
       "Database operation 'settings.section.save' failed: database is locked (kind=Busy, retryable=true, "
       "correlation_id=settings, sqlite_primary=5, sqlite_extended=517)"},
      {SqliteError::from_code(6, "database table is locked"), DbErrorKind::Busy,
       "Database operation 'settings.section.save' failed: database table is locked (kind=Busy, retryable=true, "
       "correlation_id=settings, sqlite_primary=6, sqlite_extended=6)"},
      {SqliteError::from_code(2067, "UNIQUE constraint failed: items.name"), DbErrorKind::Constraint,
       "Database operation 'settings.section.save' failed: UNIQUE constraint failed: items.name (kind=Constraint, "
       "retryable=false, correlation_id=settings, sqlite_primary=19, sqlite_extended=2067)"},
      {SqliteError::from_code(11, "database disk image is malformed"), DbErrorKind::Corrupt,
       "Database operation 'settings.section.save' failed: database disk image is malformed (kind=Corrupt, "
       "retryable=false, correlation_id=settings, sqlite_primary=11, sqlite_extended=11)"},
      {SqliteError::from_code(26, ""), DbErrorKind::Corrupt,
       "Database operation 'settings.section.save' failed: Error code 26: file is not a database (kind=Corrupt, "
       "retryable=false, correlation_id=settings, sqlite_primary=26, sqlite_extended=26)"},
      {SqliteError::from_code(1, "no such table: nope"), DbErrorKind::Internal,
       "Database operation 'settings.section.save' failed: no such table: nope (kind=Internal, retryable=false, "
       "correlation_id=settings, sqlite_primary=1, sqlite_extended=1)"},
      {SqliteError::no_rows(), DbErrorKind::NotFound,
       "Database operation 'settings.section.save' failed: Query returned no rows (kind=NotFound, "
       "retryable=false, correlation_id=settings)"},
      {SqliteError::other("column 3 holds no integer"), DbErrorKind::Internal,
       "Database operation 'settings.section.save' failed: column 3 holds no integer (kind=Internal, "
       "retryable=false, correlation_id=settings)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since all rows share the checks below.
    SCOPED_TRACE(c.text);
    DbError error = classify_sqlite_error(kSave, c.failure);
    EXPECT_EQ(error.kind, c.kind);
    // Classifying never fills in the caller; that is left to attach_caller_location. The source is
    // kept for every row, including the two without a SQLite code.
    EXPECT_FALSE(error.caller.has_value());
    EXPECT_TRUE(error.source.has_value());
    EXPECT_EQ(to_text(error), c.text);
    EXPECT_EQ(db_error_text(error), c.text);
  }
}

TEST(DbErrorTest, RetryableFollowsTheKindAlone) {
  // The three retryable kinds are a timeout at admission, a busy database and an unavailable
  // worker. A new kind needs a row here, as the loop cannot notice that one is missing.
  const std::pair<DbErrorKind, bool> kinds[] = {
      {DbErrorKind::Application, false}, {DbErrorKind::AdmissionTimeout, true},  {DbErrorKind::ReentrantLease, false},
      {DbErrorKind::Busy, true},         {DbErrorKind::Constraint, false},       {DbErrorKind::NotFound, false},
      {DbErrorKind::Corrupt, false},     {DbErrorKind::WorkerUnavailable, true}, {DbErrorKind::Internal, false},
  };
  for (const auto& [kind, retryable] : kinds) {
    EXPECT_EQ(is_retryable(kind), retryable) << kind_name(kind);
  }
}

TEST(DbErrorTest, CallerLocationFollowsTheCodes) {
  DbError error = classify_sqlite_error(kSave, SqliteError::from_code(5, "database is locked"));
  // The location is added as the last field, after the codes, in the form file:line:column.
  error = attach_caller_location(std::move(error), CallerLocation{"src/settings/save.cpp", 41, 17});
  EXPECT_EQ(to_text(error),
            "Database operation 'settings.section.save' failed: database is locked (kind=Busy, retryable=true, "
            "correlation_id=settings, sqlite_primary=5, sqlite_extended=5, caller=src/settings/save.cpp:41:17)");

  // Here the operation name comes before the correlation id, the reverse of the order in
  // OperationContext. Both are strings, so swapped arguments would compile.
  DbError plain = db_error(DbErrorKind::WorkerUnavailable, "file_job.claim", "job-9", "database worker queue is closed");
  plain = attach_caller_location(std::move(plain), CallerLocation{"a.cpp", 1, 2});
  // A second location replaces the first instead of being added to it.
  plain = attach_caller_location(std::move(plain), CallerLocation{"b.cpp", 3, 4});
  EXPECT_EQ(to_text(plain),
            "Database operation 'file_job.claim' failed: database worker queue is closed (kind=WorkerUnavailable, "
            "retryable=true, correlation_id=job-9, caller=b.cpp:3:4)");
}

TEST(DbErrorTest, ApplicationErrorReachesCallersCharacterForCharacter) {
  const std::string text = "revision.conflict|Section 'models' was saved elsewhere (expected 3, found 4).";
  DbError error = db_error(DbErrorKind::Application, kSave, text);
  // Application text may have a structure that callers read, such as the part before the bar here,
  // so it must arrive without prefix or suffix.
  EXPECT_EQ(db_error_text(error), text);
  // The full diagnostic line wraps the very same error, so logs can still show its operation and
  // kind.
  EXPECT_EQ(to_text(error),
            "Database operation 'settings.section.save' failed: " + text +
                " (kind=Application, retryable=false, correlation_id=settings)");
}

TEST(DbErrorTest, CallbackPanicNamesItsPayload) {
  // A payload that can be read as text is quoted in the message. Without one a fixed phrase stands
  // in, and the error still has the kind Internal, which is not retried.
  EXPECT_EQ(callback_panic_error(kSave, std::string_view("bad state")).message, "database callback panicked: bad state");
  EXPECT_EQ(callback_panic_error(kSave, std::nullopt).message,
            "database callback panicked: unknown panic payload");
  EXPECT_EQ(callback_panic_error(kSave, std::nullopt).kind, DbErrorKind::Internal);
}

}  // namespace
}  // namespace morvane::db
