#include "db/schema/migrate.hpp"

#include "db/db_error.hpp"
#include "db/schema/base_script.hpp"
#include "db/schema/chunk_a.hpp"
#include "db/schema/chunk_b.hpp"
#include "db/schema/chunk_c.hpp"
#include "db/schema/journal_repair.hpp"
#include "db/schema/schema_statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::db::schema {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 15000;
constexpr int kMaxVariables = 32766;

class SchemaConnection {
public:
  explicit SchemaConnection(sqlite3* db) : db_(db) {}
  SchemaConnection(const SchemaConnection&) = delete;
  SchemaConnection& operator=(const SchemaConnection&) = delete;
  // Closing rolls back whatever transaction is still open.
  ~SchemaConnection() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }

private:
  sqlite3* db_;
};

std::expected<void, std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    return {};
  }
  std::string text = message != nullptr ? std::string(message) : sqlite_error_text(db);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<std::int64_t, std::string> query_int(sqlite3* db, std::string_view sql) {
  auto stmt = SchemaStatement::prepare(db, sql);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  auto row = stmt->step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::unexpected(std::string(kNoRowsText));
  }
  return stmt->column_int(0);
}

void roll_back_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// The same refusal the kernel gives at start-up, raised before anything is
// written so that another program's database never receives our schema.
std::string foreign_application_id_text(std::int64_t application_id) {
  const auto message = fmt::format("database application_id {:#x} does not identify an Morvane database",
                                   static_cast<std::uint64_t>(application_id));
  return to_text(db_error(DbErrorKind::Corrupt, "database.bootstrap", "startup", message));
}

std::expected<void, std::string> create_schema(sqlite3* db, const std::string& display) {
  auto tables = count_user_tables(db);
  if (!tables) {
    return std::unexpected(tables.error());
  }
  if (*tables != 0) {
    return std::unexpected(fmt::format("Database '{}' is not an empty Morvane 0.5 database.", display));
  }
  // Must precede the first table, and needs the vacuum to take effect.
  if (auto set = exec(db, "PRAGMA auto_vacuum = INCREMENTAL"); !set) {
    return set;
  }
  if (auto vacuum = exec(db, "VACUUM;"); !vacuum) {
    return std::unexpected("Failed to configure incremental vacuum: " + vacuum.error());
  }
  std::string batch = "BEGIN IMMEDIATE;\n";
  batch.append(kBaseSchemaSql).append("\n");
  batch.append(kChunkASql).append("\n");
  batch.append(kChunkBSql).append("\n");
  batch.append(kChunkCSql).append("\n");
  batch.append(fmt::format("PRAGMA user_version = {};\nCOMMIT;", kSchemaVersion));
  if (auto created = exec(db, batch); !created) {
    roll_back_if_open(db);
    return std::unexpected("Failed to create Morvane 0.5 schema: " + created.error());
  }
  return {};
}

// The backup is created empty with owner-only access first; VACUUM INTO then
// fills it, so its contents are never readable by others.
std::expected<void, std::string> make_backup(sqlite3* db, const std::filesystem::path& backup) {
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("Cannot create consistent pre-migration backup: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  auto stmt = SchemaStatement::prepare(db, "VACUUM INTO ?1");
  if (!stmt) {
    ::unlink(backup.c_str());
    return std::unexpected("Cannot create consistent pre-migration backup: " + stmt.error());
  }
  // The path's bytes go to SQLite unchanged so the copy lands exactly beside the database.
  stmt->bind_text(1, backup.native());
  if (auto done = stmt->run(); !done) {
    ::unlink(backup.c_str());
    return std::unexpected("Cannot create consistent pre-migration backup: " + done.error());
  }
  return {};
}

std::expected<void, std::string> migrate_schema(sqlite3* db, const std::filesystem::path& path,
                                                std::int64_t version) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return std::unexpected("second time provided was later than self");
  }
  const auto nanoseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  if (auto backup = make_backup(db, migration_backup_path(path, nanoseconds)); !backup) {
    return backup;
  }
  if (auto begun = exec(db, "BEGIN DEFERRED"); !begun) {
    return begun;
  }
  std::string batch;
  batch.append(version == 5 ? kChunkASql : std::string_view()).append("\n");
  batch.append(version <= 7 ? kChunkBSql : std::string_view()).append("\n");
  batch.append(kChunkCSql);
  if (auto migrated = exec(db, batch); !migrated) {
    roll_back_if_open(db);
    return std::unexpected("Failed to migrate immutable agent history: " + migrated.error());
  }
  if (auto repaired = journal_recover_at_open(db); !repaired) {
    roll_back_if_open(db);
    return repaired;
  }
  if (auto raised = exec(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !raised) {
    roll_back_if_open(db);
    return raised;
  }
  if (auto committed = exec(db, "COMMIT"); !committed) {
    roll_back_if_open(db);
    return committed;
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, std::string> count_user_tables(sqlite3* db) {
  return query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
}

std::filesystem::path migration_backup_path(const std::filesystem::path& database,
                                            std::uint64_t nanoseconds_since_epoch) {
  std::filesystem::path backup = database;
  backup.replace_extension(fmt::format("before-agent-history-{}.sqlite", nanoseconds_since_epoch));
  return backup;
}

std::expected<void, std::string> create_or_migrate(const std::filesystem::path& path) {
  const std::string display = path.string();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SchemaConnection connection(raw);
  if (rc != SQLITE_OK) {
    const std::string reason = raw != nullptr ? sqlite_error_text(raw) : std::string(sqlite3_errstr(rc));
    return std::unexpected(fmt::format("Failed to open database '{}': {}", display, reason));
  }
  sqlite3* db = connection.get();
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sqlite_error_text(db));
  }
  if (auto fk = exec(db, "PRAGMA foreign_keys = ON"); !fk) {
    return fk;
  }
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);

  auto application_id = query_int(db, "PRAGMA application_id");
  if (!application_id) {
    return std::unexpected(application_id.error());
  }
  if (*application_id != 0 && *application_id != kApplicationIdTag) {
    return std::unexpected(foreign_application_id_text(*application_id));
  }

  auto version = query_int(db, "PRAGMA user_version");
  if (!version) {
    return std::unexpected(version.error());
  }
  switch (*version) {
    case kSchemaVersion:
      return {};
    case 0:
      return create_schema(db, display);
    case 5:
    case 6:
    case 7:
    case 8:
      return migrate_schema(db, path, *version);
    default:
      return std::unexpected(fmt::format(
          "Database '{}' has unsupported schema version {}; This version opens schema 9 or migrates schema 5/6/7/8.",
          display, *version));
  }
}

}  // namespace morvane::db::schema
