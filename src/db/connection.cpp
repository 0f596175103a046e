/*
 * Wraps SQLite's C handles in owning C++ types whose calls report SQLite failures through
 * std::expected. Connection::open applies the process settings, opens the handle and builds a
 * statement cache for it; cached() leases statements from that cache, while prepare() gives
 * statements that are finalized after use. A leased Statement points at the in-use mark of its
 * cache entry and clears it in release(), so it must be gone before its connection closes.
 * Failures to open, prepare, bind or step go through error_of, which decides whether the
 * connection's own message fits the code being reported.
 */
#include "db/connection.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/wal_write_merge.hpp"

namespace morvane::db {

void configure_sqlite_process() noexcept {
  static std::once_flag once;
  // Fails harmlessly when SQLite was already initialised by another caller.
  std::call_once(once, [] {
    // sqlite3_config is refused once the library is initialised. The result is dropped, so opening
    // then goes on with the statistics as they were.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Storage work frees and takes back the same few megabytes all the time:
    // without these the heap's top is given back to the system and faulted
    // in again on every transaction. Fixing them stops glibc's own tuning of
    // the mmap threshold, so that is set to where that tuning ends.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Each time the heap grows it takes 16 MiB more than was asked for, so a run of small
    // allocations costs one system call instead of many.
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Connections that name no file layer take the one that sends each log
    // frame in one write; without it they keep SQLite's own.
    (void)register_wal_write_merge(kWalWriteMergeVfs, nullptr, true);
  });
}

// An empty message is replaced by SQLite's general text for the code: 5 gives "Error code 5:
// database is locked".
SqliteError SqliteError::from_code(int extended_code, std::string message) {
  SqliteError error;
  error.origin = Origin::result_code;
  error.extended_code = extended_code;
  error.message = message.empty()
                      ? fmt::format("Error code {}: {}", extended_code, sqlite3_errstr(extended_code))
                      : std::move(message);
  return error;
}

// To SQLite an empty result is a success, so there is no result code to store; origin is what
// tells this case from a real SQLite failure.
SqliteError SqliteError::no_rows() {
  SqliteError error;
  error.origin = Origin::no_rows;
  error.message = kNoRowsMessage;
  return error;
}

SqliteError SqliteError::other(std::string message) {
  SqliteError error;
  error.origin = Origin::other;
  error.message = std::move(message);
  return error;
}

namespace {

// Accepts a null db, as when SQLite could not even allocate a handle, and then falls back to the
// general text for the code.
SqliteError error_of(sqlite3* db, int code) {
  if (db != nullptr) {
    int extended = sqlite3_extended_errcode(db);
    // The connection's message belongs to its latest failure; use it only
    // when that failure is the one being reported.
    if ((extended & 0xff) == (code & 0xff)) {
      // SQLite may overwrite its message buffer on the next call for this connection; passing it
      // as a std::string copies it at once.
      return SqliteError::from_code(extended, sqlite3_errmsg(db));
    }
  }
  return SqliteError::from_code(code, {});
}

}  // namespace

// Statement cache --------------------------------------------------------------

// Statements of one connection by their SQL text. Texts beyond the bound are
// prepared for each use, so texts built at run time cannot grow it forever.
class StatementCache {
 public:
  // Nothing is evicted at the bound: the first 512 texts keep their statements until the
  // connection closes.
  static constexpr std::size_t kMaxEntries = 512;

  // The handle is borrowed. Connection destroys the cache before it closes the handle.
  explicit StatementCache(sqlite3* db) noexcept : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    // Leased statements are finalized too, so a Statement that still holds a lease must not
    // outlive the cache: its release() would use a finalized handle and a mark that no longer
    // exists.
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  }

  // Hands out the cached statement of this text if it is free, and a statement of its own
  // otherwise. A query run again while its own rows are still being read therefore never shares a
  // cursor or bindings with the outer one.
  std::expected<Statement, SqliteError> lease(std::string_view sql) {
    Recent& recent = recent_[recent_slot(sql)];
    Item* item = recent.item;
    // An equal address proves nothing by itself, since a buffer can be refilled with another text,
    // so the text is compared as well. On any mismatch the map decides.
    if (item == nullptr || recent.text != sql.data() || item->first != sql) {
      auto found = entries_.find(sql);
      item = found != entries_.end() ? &*found : nullptr;
      if (item != nullptr) recent = Recent{sql.data(), item};
    }
    if (item != nullptr) {
      // With no lease pointer the new statement belongs to the caller alone and is finalized on
      // release; the cached one stays with its present holder.
      if (item->second.leased) return prepare(sql, 0, nullptr);
      item->second.leased = true;
      return Statement(db_, item->second.stmt, &item->second.leased);
    }
    if (entries_.size() >= kMaxEntries) return prepare(sql, 0, nullptr);
    // The persistent flag tells SQLite the statement will be kept for long, so it spares the
    // connection's small lookaside memory. A text that fails to prepare is not stored and is tried
    // afresh next time.
    auto statement = prepare(sql, SQLITE_PREPARE_PERSISTENT, nullptr);
    if (!statement) return statement;
    // The entry starts out leased. Until lease_ is set below, the statement still counts as the
    // caller's own, so if emplace throws it is finalized and does not leak; once lease_ is set,
    // the map owns the handle.
    auto [entry, inserted] = entries_.emplace(std::string(sql), Entry{statement->stmt_, true});
    recent = Recent{sql.data(), &*entry};
    statement->lease_ = &entry->second.leased;
    return statement;
  }

  std::size_t size() const noexcept { return entries_.size(); }

  std::expected<Statement, SqliteError> prepare(std::string_view sql, unsigned flags, bool* lease);

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool leased = false;
  };
  // Being transparent, it lets find() take a string_view without building a std::string. That
  // works because equal text hashes the same in both types.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  using Map = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;
  using Item = Map::value_type;
  // Most texts are literals, each passed at its own address: the entry last
  // found for an address is tried first, its text compared, without hashing
  // texts of hundreds of bytes at every use. Entries are never erased.
  struct Recent {
    const char* text = nullptr;
    // An unordered_map leaves its elements in place when it rehashes, so this pointer and the
    // lease pointers into entries stay valid as the map grows.
    Item* item = nullptr;
  };
  static constexpr std::size_t kRecentSlots = 256;
  static std::size_t recent_slot(std::string_view sql) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(sql.data());
    // For address 0x12340 and 20 bytes: 0x1234 ^ 0x12 ^ 0x14 is 0x1232, and modulo 256 that is
    // slot 50. Two texts may share a slot; the later one then takes it over.
    return ((address >> 4) ^ (address >> 12) ^ sql.size()) % kRecentSlots;
  }

  sqlite3* db_;
  Map entries_;
  std::array<Recent, kRecentSlots> recent_{};
};

// Statement ------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lease_(std::exchange(other.lease_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is handed back or finalized before its pointers are overwritten.
    // Without the self check, assigning a statement to itself would give it up.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lease_ = std::exchange(other.lease_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (lease_ != nullptr) {
    // The reset comes first because it ends a statement stopped between rows, which would
    // otherwise keep its read transaction open and refuse new bindings. Clearing then drops
    // pointers to texts bound in place. Only after both may the mark fall, since the next lease
    // expects a fresh statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lease_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lease_ = nullptr;
}

SqliteError Statement::last_error(int code) const { return error_of(db_, code); }

// As with the other binds, an index of 0 or one past the last parameter fails with SQLITE_RANGE,
// and a statement that was stepped must be reset first.
std::expected<void, SqliteError> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go
  // away at once. A view whose data pointer is null binds NULL, not an empty text.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, TextInPlace text) {
  // SQLITE_STATIC means no copy is made. Texts above 2147483647 bytes go to the 64-bit call, which
  // can report them as too big.
  const std::string& bound = text.text;
  // Bound up to its terminator, SQLite knows the text ends in a NUL and hands
  // it to functions such as json_valid() where it lies; bound by length, it
  // would copy the text to add one. A text with a NUL inside is bound by length.
  int rc = bound.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                   std::memchr(bound.data(), 0, bound.size()) == nullptr
               ? sqlite3_bind_text(stmt_, index, bound.c_str(), -1, SQLITE_STATIC)
               : sqlite3_bind_text64(stmt_, index, bound.data(), bound.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const char empty = 0;
  // An empty span may carry a null pointer, which SQLite would take for NULL; the static byte
  // gives it a real address and, with size 0, is not read.
  const void* data = bytes.empty() ? static_cast<const void*>(&empty) : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, so nothing the reset does can replace the message. After
  // the reset the statement can be stepped again with the same bindings.
  SqliteError error = last_error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// On success the statement stays on that row, ready for the column readers.
std::expected<void, SqliteError> Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError::no_rows());
  return {};
}

// Rows, as from a RETURNING clause, are passed over rather than ending the loop: outside a
// transaction a change is committed only when its statement finishes.
std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

// Ask for the type before reading the value in another form; after a conversion SQLite no longer
// defines what the type call returns.
bool Statement::column_is_null(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::column_is_text(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

// NULL reads as 0 here; column_optional_int64 keeps the two apart.
std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count. Using the size also keeps NUL bytes inside the text.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string_view Statement::column_text_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const noexcept {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::vector<std::byte> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so NULL and an empty blob both come back
  // as an empty vector.
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const std::byte*>(data);
  return std::vector<std::byte>(bytes, bytes + size);
}

std::string_view Statement::column_name(int column) const noexcept {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Connection -----------------------------------------------------------------

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path, int flags) {
  configure_sqlite_process();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so it is read first, and
    // it must be closed all the same; closing a null handle does nothing.
    SqliteError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // From here on calls return extended codes, for example 2067 instead of 19 for a broken unique
  // constraint.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection() noexcept = default;

Connection::Connection(sqlite3* db) noexcept : db_(db), cache_(std::make_unique<StatementCache>(db)) {}

// Statements leased before a move stay valid, because the SQLite handle and the cache object keep
// their addresses. The level is exchanged since a moved-from optional would still hold its value.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      synchronous_(std::exchange(other.synchronous_, std::nullopt)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    synchronous_ = std::exchange(other.synchronous_, std::nullopt);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Cached statements go first so that the connection closes at once.
  cache_.reset();
  // If statements outside the cache are still alive, sqlite3_close_v2 puts off the real close
  // until the last of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  synchronous_.reset();
}

SqliteError Connection::error_for(int code) const { return error_of(db_, code); }

std::expected<Statement, SqliteError> StatementCache::prepare(std::string_view sql, unsigned flags, bool* lease) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement of the text is
  // compiled; execute() is the call for several.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = error_of(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  // Empty text or a lone comment compiles without error but gives no handle; it becomes a failure
  // here so that no Statement is built around null.
  if (stmt == nullptr) return std::unexpected(SqliteError::other("statement text holds no statement"));
  return Statement(db_, stmt, lease);
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  // There is no cache in a default-constructed, moved-from or closed connection, and this check
  // stops it before a null handle reaches SQLite.
  if (!cache_) return std::unexpected(SqliteError::from_code(SQLITE_MISUSE, {}));
  return cache_->prepare(sql, 0, nullptr);
}

std::expected<Statement, SqliteError> Connection::cached(std::string_view sql) {
  if (!cache_) return std::unexpected(SqliteError::from_code(SQLITE_MISUSE, {}));
  return cache_->lease(sql);
}

std::size_t Connection::cached_statements() const noexcept { return cache_ ? cache_->size() : 0; }

std::expected<void, SqliteError> Connection::run_cached(std::string_view sql) {
  auto statement = cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

std::expected<void, SqliteError> Connection::set_synchronous(Synchronous level) {
  if (synchronous_ == level) return {};
  // Whatever a failure left, the next call sets the level again.
  synchronous_.reset();
  auto done = run_cached(level == Synchronous::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  if (!done) return done;
  synchronous_ = level;
  return {};
}

std::expected<void, SqliteError> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  // Statements run in order and stop at the first failure; outside a transaction the ones before
  // it stay in effect.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string own = message != nullptr ? message : "";
    sqlite3_free(message);
    int extended = sqlite3_extended_errcode(db_);
    // The same low-byte test as in error_of: an extended code left by another failure is not used.
    if ((extended & 0xff) != (rc & 0xff)) extended = rc;
    return std::unexpected(SqliteError::from_code(extended, std::move(own)));
  }
  return {};
}

std::expected<std::int64_t, SqliteError> Connection::query_int64(std::string_view sql) {
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto row = stmt->step_row(); !row) return std::unexpected(std::move(row.error()));
  // NULL comes back as 0. Further rows are not stepped; handing the statement back resets it.
  return stmt->column_int64(0);
}

std::expected<std::string, SqliteError> Connection::query_text(std::string_view sql) {
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto row = stmt->step_row(); !row) return std::unexpected(std::move(row.error()));
  // The text is copied out here because SQLite's buffer is lost when the lease ends on return.
  return stmt->column_text(0);
}

// Some errors, such as a full disk, make SQLite roll back by itself; this then turns false without
// a ROLLBACK having been run.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Counts the rows of the latest INSERT, UPDATE or DELETE to finish; other statements leave the
// number as it was.
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

}  // namespace morvane::db
