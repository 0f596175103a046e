#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "db/configure_connection.hpp"
#include "db/innocuous_json.hpp"
#include "db/ownership_lock.hpp"
#include "db/detail/kernel_state.hpp"

namespace morvane::db {

namespace {

constexpr std::string_view kStartup = "startup";

OperationContext startup_context(std::string_view op_key) {
  return OperationContext{std::string(kStartup), op_key};
}

DbError startup_sqlite_error(std::string_view op_key, SqliteError failure) {
  return classify_sqlite_error(startup_context(op_key), std::move(failure));
}

std::expected<void, DbError> run_pragma(Connection& connection, std::string_view op_key, std::string_view sql) {
  if (auto done = connection.execute(sql); !done) return std::unexpected(startup_sqlite_error(op_key, std::move(done.error())));
  return {};
}


// A database file that does not exist yet is created private to the user;
// SQLite gives its WAL and shared-memory files the same mode.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::expected<Connection, DbError> open_configured(const std::filesystem::path& path, std::string_view open_op) {
  auto connection = Connection::open(path, Connection::kDefaultOpenFlags);
  if (!connection) return std::unexpected(startup_sqlite_error(open_op, std::move(connection.error())));
  if (auto configured = configure_connection(*connection); !configured) return std::unexpected(configured.error());
  return std::move(*connection);
}

// Whether the file's header records WAL (read and write versions 2). SQLite
// keeps the mode in the file and opens such a file in WAL mode, so asking for
// it again changes nothing, while the journal-mode statement would make this
// connection parse the whole schema on the start's path. Read through
// SQLite's own descriptor: closing another one would drop its locks.
bool header_records_wal(Connection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.native(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  unsigned char header[20] = {};
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return false;
  return header[18] == 2 && header[19] == 2;
}

// Returns the checked connection, which goes on as the writer's.
std::expected<Connection, DbError> bootstrap(std::expected<Connection, DbError> connection) {
  if (!connection) return std::unexpected(connection.error());

  auto application_id = connection->query_int64("PRAGMA application_id");
  if (!application_id) return std::unexpected(startup_sqlite_error("database.bootstrap", std::move(application_id.error())));
  if (*application_id == 0) {
    if (auto set = run_pragma(*connection, "database.bootstrap", fmt::format("PRAGMA application_id = {}", kApplicationId));
        !set) {
      return std::unexpected(std::move(set.error()));
    }
  } else if (*application_id != static_cast<std::int64_t>(kApplicationId)) {
    return std::unexpected(db_error(DbErrorKind::Corrupt, "database.bootstrap", kStartup,
                                    fmt::format("database application_id {:#x} does not identify an Morvane database",
                                                static_cast<std::uint64_t>(*application_id))));
  }

  if (header_records_wal(*connection)) return connection;
  auto mode = connection->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(startup_sqlite_error("database.bootstrap", std::move(mode.error())));
  const bool wal = mode->size() == 3 && (((*mode)[0] | 0x20) == 'w') && (((*mode)[1] | 0x20) == 'a') &&
                   (((*mode)[2] | 0x20) == 'l');
  if (!wal) {
    return std::unexpected(db_error(DbErrorKind::Internal, "database.bootstrap", kStartup,
                                    fmt::format("SQLite selected journal mode '{}' instead of WAL", *mode)));
  }
  return connection;
}

// The writer's own settings. `synchronous` makes its connection parse the
// whole schema, so the writer applies them before its first job rather than
// on the start's path (a reader connection has parsed it there already).
std::expected<void, DbError> configure_writer(Connection& writer) {
  constexpr std::string_view op = "database.writer.configure";
  if (auto full = writer.set_synchronous(Synchronous::Full); !full) {
    return std::unexpected(startup_sqlite_error(op, std::move(full.error())));
  }
  for (std::string_view pragma : {"PRAGMA wal_autocheckpoint = 0",
                                  // The schema's triggers keep full-text indexes current, and SQLite
                                  // 3.40 refuses its FTS5 tables inside triggers of an untrusted schema.
                                  "PRAGMA trusted_schema = ON",
                                  // Rows of several megabytes (process drafts) are read and written
                                  // whole; with SQLite's 2 MB default their pages come from the file
                                  // again at every statement.
                                  "PRAGMA cache_size = -16384"}) {
    if (auto done = run_pragma(writer, op, pragma); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, DbError> configure_connection(Connection& connection) {
  constexpr std::string_view op = "database.connection.configure";
  sqlite3* db = connection.native();
  if (int rc = sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count())); rc != SQLITE_OK) {
    return std::unexpected(startup_sqlite_error(op, connection.error_for(rc)));
  }
  for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA trusted_schema = OFF", "PRAGMA secure_delete = FAST"}) {
    if (auto done = run_pragma(connection, op, pragma); !done) return done;
  }
  if (int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); rc != SQLITE_OK) {
    return std::unexpected(startup_sqlite_error(op, connection.error_for(rc)));
  }
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  if (int rc = register_innocuous_json_valid(db); rc != SQLITE_OK) {
    return std::unexpected(startup_sqlite_error(op, connection.error_for(rc)));
  }
  return {};
}

std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path) {
  auto lock = take_ownership_lock(path);
  if (!lock) return std::unexpected(lock.error());
  return open_kernel(path, std::move(*lock));
}

namespace {

std::expected<std::shared_ptr<DatabaseKernel>, DbError> start_kernel(const std::filesystem::path& path,
                                                                    OwnershipLock lock,
                                                                    std::expected<Connection, DbError> checked) {
  auto writer = bootstrap(std::move(checked));
  if (!writer) return std::unexpected(std::move(writer.error()));

  static std::atomic<std::uint64_t> kernel_counter{1};

  auto state = std::make_unique<DatabaseKernel::State>();
  state->reader_queue = std::make_shared<detail::JobQueue>(kQueueCapacity);
  state->writer_queue = std::make_shared<detail::JobQueue>(kQueueCapacity);
  state->reader_bell = std::make_shared<detail::ReaderBell>();
  state->counters = std::make_shared<detail::KernelCounters>();
  state->kernel_id = kernel_counter.fetch_add(1);
  state->workers.reserve(kReaderCount + 1);
  state->path = path;

  auto open_reader = [path]() -> std::expected<Connection, DbError> {
    auto connection = open_configured(path, "database.reader.open");
    if (!connection) return connection;
    if (auto query_only = run_pragma(*connection, "database.reader.configure", "PRAGMA query_only = ON"); !query_only) {
      return std::unexpected(std::move(query_only.error()));
    }
    return connection;
  };
  state->reader_pool = std::make_shared<detail::ReaderPool>(kReaderCount, std::move(open_reader));
  // The workers start when their first jobs come; until then the kernel
  // holds what they take.
  state->reader_receiver = std::make_shared<detail::ReaderReceiver>(state->reader_queue, state->reader_bell,
                                                                    state->counters, state->reader_pool);
  state->writer_seat = std::make_shared<detail::WriterSeat>(std::make_shared<Connection>(std::move(*writer)),
                                                            state->path, state->counters);
  state->writer_set_up = &configure_writer;
  // The start's one parse of the schema, on the first reader connection,
  // where the first read needs it; a schema SQLite cannot read fails the start.
  if (auto ready = state->reader_pool->warm_up(); !ready) {
    state->stop_and_join();
    return std::unexpected(std::move(ready.error()));
  }

  state->ownership_lock = std::move(lock);
  return std::make_shared<DatabaseKernel>(std::move(state));
}

}  // namespace

std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path,
                                                                   OwnershipLock lock) {
  create_private_file(path);
  return start_kernel(path, std::move(lock), open_configured(path, "database.bootstrap"));
}

std::expected<std::shared_ptr<DatabaseKernel>, DbError> open_kernel(const std::filesystem::path& path,
                                                                   OwnershipLock lock, Connection checked) {
  if (auto configured = configure_connection(checked); !configured) return std::unexpected(configured.error());
  return start_kernel(path, std::move(lock), std::move(checked));
}

}  // namespace morvane::db
