/*
 * Answers json_valid(X) for a connection in one of two ways. Text equal to what the innermost live
 * VouchedJsonText of the thread names is answered 1 without parsing; anything else goes to
 * SQLite's built-in function on a private in-memory connection, opened once per thread on first
 * need. Both the vouched text and that connection are thread-local, so no locking is needed.
 */
#include "db/innocuous_json.hpp"

#include <sqlite3.h>

#include <cstring>

#include "db/vouched_json.hpp"

namespace morvane::db {

namespace {

// SQLite's own json_valid on a connection of this thread that has no
// application-defined functions.
class BuiltinJsonValid {
 public:
  BuiltinJsonValid() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
      sqlite3_prepare_v2(db_, "SELECT json_valid(?1)", -1, &stmt_, nullptr);
    }
  }
  ~BuiltinJsonValid() {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }
  BuiltinJsonValid(const BuiltinJsonValid&) = delete;
  BuiltinJsonValid& operator=(const BuiltinJsonValid&) = delete;

  void answer(sqlite3_context* context, sqlite3_value* value) {
    if (stmt_ == nullptr) {
      sqlite3_result_error(context, "json_valid is unavailable", -1);
      return;
    }
    sqlite3_bind_value(stmt_, 1, value);
    if (sqlite3_step(stmt_) == SQLITE_ROW) {
      // SQLite copies the value into the result here, which must happen before the reset below
      // invalidates the column.
      sqlite3_result_value(context, sqlite3_column_value(stmt_, 0));
    } else {
      sqlite3_result_error(context, sqlite3_errmsg(db_), -1);
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The text of the innermost VouchedJsonText of this thread.
thread_local const std::string_view* t_vouched = nullptr;

bool vouched(sqlite3_value* value) {
  if (t_vouched == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) return false;
  // The text is fetched before its length, because the call may convert it to UTF-8 and so change
  // the byte count.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(value));
  // A text bound in place arrives at its own address: the same bytes.
  return text != nullptr && bytes == t_vouched->size() &&
         (text == t_vouched->data() || std::memcmp(text, t_vouched->data(), bytes) == 0);
}

void json_valid_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (vouched(arguments[0])) {
    sqlite3_result_int(context, 1);
    return;
  }
  thread_local BuiltinJsonValid builtin;
  builtin.answer(context, arguments[0]);
}

}  // namespace

// Scopes nest: each remembers the one before and restores it when destroyed, so they must end in
// reverse order on the thread that made them. Only a view is kept; the characters must outlive the
// scope.
VouchedJsonText::VouchedJsonText(std::string_view text) : text_(text), previous_(t_vouched) { t_vouched = &text_; }

VouchedJsonText::~VouchedJsonText() { t_vouched = previous_; }

int register_innocuous_json_valid(sqlite3* db) {
  return sqlite3_create_function_v2(db, "json_valid", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, json_valid_function, nullptr, nullptr, nullptr);
}

}  // namespace morvane::db
