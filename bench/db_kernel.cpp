// The storage kernel's cost per operation against the same statements on a
// direct connection with the same settings, and read throughput with several
// concurrent callers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/configure_connection.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel.hpp"
#include "db/kernel_shutdown.hpp"

namespace {

using namespace morvane::db;

constexpr int kRows = 10000;

std::filesystem::path bench_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("morvane-db-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("morvane-db-bench-" + std::to_string(::getpid())),
                                  ec);
    });
    return path;
  }();
  return folder;
}

void create_database(const std::filesystem::path& path) {
  auto connection = Connection::open(path);
  if (!connection) std::abort();
  std::string sql =
      "PRAGMA journal_mode = WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) + ") INSERT INTO items(id, name) SELECT i, 'item-' || i FROM n;";
  if (!connection->execute(sql)) std::abort();
}

const DbHandle& kernel_handle_for_bench() {
  static const DbHandle handle = [] {
    auto path = bench_folder() / "kernel.sqlite";
    create_database(path);
    auto kernel = open_kernel(path);
    if (!kernel) std::abort();
    return DbHandle(*kernel);
  }();
  return handle;
}

// One direct connection per role, configured as the kernel configures its own.
Connection& direct_connection(bool writer) {
  static const std::filesystem::path path = [] {
    auto p = bench_folder() / "direct.sqlite";
    create_database(p);
    return p;
  }();
  auto open = [](bool as_writer) {
    auto connection = Connection::open(path);
    if (!connection || !configure_connection(*connection)) std::abort();
    const char* extra = as_writer ? "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 0"
                                  : "PRAGMA query_only = ON";
    if (!connection->execute(extra)) std::abort();
    return std::move(*connection);
  };
  static Connection reader = open(false);
  static Connection writer_connection = open(true);
  return writer ? writer_connection : reader;
}

std::expected<std::string, std::string> point_read(Transaction& tx, std::int64_t id) {
  auto statement = tx.prepare("SELECT name FROM items WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error().message);
  if (auto bound = statement->bind(1, id); !bound) return std::unexpected(bound.error().message);
  if (auto row = statement->step_row(); !row) return std::unexpected(row.error().message);
  return statement->column_text(0);
}

std::expected<std::int64_t, std::string> insert_one(Transaction& tx, std::int64_t n) {
  auto statement = tx.prepare("INSERT INTO items(name) VALUES (?1)");
  if (!statement) return std::unexpected(statement.error().message);
  if (auto bound = statement->bind(1, "bench-" + std::to_string(n)); !bound) return std::unexpected(bound.error().message);
  if (auto done = statement->run(); !done) return std::unexpected(done.error().message);
  return tx.last_insert_rowid();
}

// The kernel's own transaction shape on a direct connection.
template <class F>
auto direct_transaction(Connection& connection, const char* begin, F&& body) {
  if (!connection.execute(begin)) std::abort();
  Transaction tx(connection);
  auto result = body(tx);
  if (!connection.execute(result ? "COMMIT" : "ROLLBACK")) std::abort();
  return result;
}

void BM_PointRead_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  std::int64_t id = 1;
  for (auto _ : state) {
    auto name = db_read(handle, "bench.items.get", "bench", [id](Transaction& tx) { return point_read(tx, id); });
    if (!name) state.SkipWithError(name.error().c_str());
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_PointRead_Kernel);

void BM_PointRead_Direct(benchmark::State& state) {
  Connection& connection = direct_connection(false);
  std::int64_t id = 1;
  for (auto _ : state) {
    auto name = direct_transaction(connection, "BEGIN DEFERRED", [id](Transaction& tx) { return point_read(tx, id); });
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_PointRead_Direct);

void BM_InsertRow_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto id = db_write(handle, "bench.items.insert", "bench", [m = ++n](Transaction& tx) { return insert_one(tx, m); });
    if (!id) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_InsertRow_Kernel)->Iterations(2000);

void BM_InsertRow_Direct(benchmark::State& state) {
  Connection& connection = direct_connection(true);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto id = direct_transaction(connection, "BEGIN IMMEDIATE", [m = ++n](Transaction& tx) { return insert_one(tx, m); });
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_InsertRow_Direct)->Iterations(2000);

// Several callers reading at once through the eight readers.
void BM_ReadThroughput_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  std::int64_t id = 1 + state.thread_index() * 997 % kRows;
  for (auto _ : state) {
    auto name = db_read(handle, "bench.items.get", "bench", [id](Transaction& tx) { return point_read(tx, id); });
    if (!name) state.SkipWithError(name.error().c_str());
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThroughput_Kernel)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
