#include "db/schema/migrate.hpp"

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/schema/added_columns.hpp"
#include "db/schema/base_script.hpp"
#include "db/schema/chunk_a.hpp"
#include "db/schema/chunk_b.hpp"
#include "db/schema/chunk_c.hpp"
#include "db/schema/chunk_d.hpp"
#include "db/schema/chunk_e.hpp"
#include "db/schema/chunk_f.hpp"
#include "db/schema/chunk_g.hpp"
#include "db/schema/chunk_h.hpp"
#include "db/schema/journal_repair.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::db::schema {
namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kMaxVariables = 32766;

std::expected<void, std::string> exec(Connection& db, std::string_view sql) {
  if (auto done = db.execute(sql); !done) {
    return std::unexpected(std::move(done.error().message));
  }
  return {};
}

std::expected<std::int64_t, std::string> query_int(Connection& db, std::string_view sql) {
  auto value = db.query_int64(sql);
  if (!value) {
    return std::unexpected(std::move(value.error().message));
  }
  return *value;
}

void roll_back_if_open(Connection& db) {
  if (db.in_transaction()) {
    (void)db.execute("ROLLBACK");
  }
}

// The same refusal the kernel gives at start-up, raised before anything is
// written so that another program's database never receives our schema.
std::string foreign_application_id_text(std::int64_t application_id) {
  const auto message = fmt::format("database application_id {:#x} does not identify an Morvane database",
                                   static_cast<std::uint64_t>(application_id));
  return to_text(db_error(DbErrorKind::Corrupt, "database.bootstrap", "startup", message));
}

std::expected<void, std::string> create_schema(Connection& db, const std::string& display) {
  auto tables = count_user_tables(db);
  if (!tables) {
    return std::unexpected(tables.error());
  }
  if (*tables != 0) {
    return std::unexpected(fmt::format("Database '{}' is not an empty Morvane 0.5 database.", display));
  }
  // Incremental vacuum must precede the first table. A file without pages
  // takes it inside the schema's transaction (before that transaction
  // writes its first page); one that has pages needs a vacuum of its own.
  auto pages = query_int(db, "PRAGMA page_count");
  if (!pages) {
    return std::unexpected(pages.error());
  }
  if (*pages != 0) {
    if (auto set = exec(db, "PRAGMA auto_vacuum = INCREMENTAL"); !set) {
      return set;
    }
    if (auto vacuum = exec(db, "VACUUM;"); !vacuum) {
      return std::unexpected("Failed to configure incremental vacuum: " + vacuum.error());
    }
  }
  // The application id goes in with the schema, so that the kernel's start
  // finds the file marked and writes nothing.
  std::string batch = fmt::format("BEGIN;\nPRAGMA auto_vacuum = INCREMENTAL;\nPRAGMA application_id = {};\n",
                                  kApplicationIdTag);
  // SQLite parses the whole schema again after every added column.
  batch.append(fold_added_columns(schema_creation_script()));
  batch.append(fmt::format("PRAGMA user_version = {};\nCOMMIT;", kSchemaVersion));
  if (auto created = exec(db, batch); !created) {
    roll_back_if_open(db);
    return std::unexpected("Failed to create Morvane 0.5 schema: " + created.error());
  }
  // This connection has the schema parsed already; the kernel's start finds
  // the mode recorded and checks it without a parse of its own. A refusal is
  // left for that check to report.
  (void)exec(db, "PRAGMA journal_mode = WAL");
  return {};
}

// The backup is created empty with owner-only access first; VACUUM INTO then
// fills it, so its contents are never readable by others.
std::expected<void, std::string> make_backup(Connection& db, const std::filesystem::path& backup) {
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("Cannot create consistent pre-migration backup: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  auto stmt = db.prepare("VACUUM INTO ?1");
  if (!stmt) {
    ::unlink(backup.c_str());
    return std::unexpected("Cannot create consistent pre-migration backup: " + stmt.error().message);
  }
  // The path's bytes go to SQLite unchanged so the copy lands exactly beside the database.
  auto done = stmt->bind(1, backup.native());
  if (done) {
    done = stmt->run();
  }
  if (!done) {
    ::unlink(backup.c_str());
    return std::unexpected("Cannot create consistent pre-migration backup: " + done.error().message);
  }
  return {};
}

std::expected<void, std::string> migrate_schema(Connection& db, const std::filesystem::path& path,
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
  batch.append(version <= 8 ? kChunkCSql : std::string_view()).append("\n");
  batch.append(version <= 9 ? kChunkDSql : std::string_view()).append("\n");
  batch.append(version <= 10 ? kChunkESql : std::string_view()).append("\n");
  batch.append(version <= 11 ? kChunkFSql : std::string_view()).append("\n");
  batch.append(version <= 12 ? kChunkGSql : std::string_view()).append("\n");
  batch.append(kChunkHSql);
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

std::string schema_creation_script() {
  std::string script;
  for (std::string_view part : {kBaseSchemaSql, kChunkASql, kChunkBSql, kChunkCSql, kChunkDSql, kChunkESql, kChunkFSql, kChunkGSql, kChunkHSql}) {
    script.append(part).append("\n");
  }
  return script;
}

std::expected<std::int64_t, std::string> count_user_tables(Connection& db) {
  return query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
}

std::filesystem::path migration_backup_path(const std::filesystem::path& database,
                                            std::uint64_t nanoseconds_since_epoch) {
  std::filesystem::path backup = database;
  backup.replace_extension(fmt::format("before-agent-history-{}.sqlite", nanoseconds_since_epoch));
  return backup;
}

namespace {

std::expected<void, std::string> bring_to_current_schema(Connection& db, const std::filesystem::path& path) {
  const std::string display = path.string();
  if (const int rc = sqlite3_busy_timeout(db.native(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return std::unexpected(db.error_for(rc).message);
  }
  if (auto fk = exec(db, "PRAGMA foreign_keys = ON"); !fk) {
    return fk;
  }
  sqlite3_limit(db.native(), SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);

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
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return migrate_schema(db, path, *version);
    default:
      return std::unexpected(fmt::format(
          "Database '{}' has unsupported schema version {}; This version opens schema 14 or migrates schema 5/6/7/8/9/10/11/12/13.",
          display, *version));
  }
}

}  // namespace

std::expected<Connection, std::string> open_migrated(const std::filesystem::path& path) {
  // Closing the connection rolls back whatever transaction is still open.
  auto opened = Connection::open(path);
  if (!opened) {
    return std::unexpected(fmt::format("Failed to open database '{}': {}", path.string(), opened.error().message));
  }
  if (auto current = bring_to_current_schema(*opened, path); !current) return std::unexpected(std::move(current.error()));
  return std::move(*opened);
}

std::expected<void, std::string> create_or_migrate(const std::filesystem::path& path) {
  auto migrated = open_migrated(path);
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  return {};
}

}  // namespace morvane::db::schema
