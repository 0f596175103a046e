// The storage kernel's cost per operation against the same statements on a
// direct connection with the same settings, and read throughput with several
// concurrent callers. The direct side keeps its statements prepared; the
// kernel side takes them from the transaction, as storage code does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/configure_connection.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel.hpp"
#include "db/kernel_shutdown.hpp"

#include "bench_folder.hpp"

namespace {

using namespace morvane::db;

// The ids run from 1 to this number without gaps; the read loops rely on that to ask only for rows
// that exist.
constexpr int kRows = 10000;
constexpr const char* kReadSql = "SELECT name FROM items WHERE id = ?1";
constexpr const char* kInsertSql = "INSERT INTO items(name) VALUES (?1)";

const std::filesystem::path& bench_folder() { return morvane::bench::bench_folder("db"); }

// Creates the table and fills it in one script. The recursive query starts at 1 and adds one while
// i is below kRows, so it ends with row 10000, named item-10000. Kernel and direct side each get a
// file of their own from here and start from equal data.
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
  // One kernel for the whole program, opened by the first benchmark that asks. Initialising a
  // local static is thread-safe, so the callers of a threaded benchmark can arrive here together.
  static const DbHandle handle = [] {
    auto path = bench_folder() / "kernel.sqlite";
    create_database(path);
    auto kernel = open_kernel(path);
    if (!kernel) std::abort();
    return DbHandle(*kernel);
  }();
  return handle;
}

// One direct connection per role, configured as the kernel configures its
// own, with its statements prepared once.
struct Direct {
  // Declared first so that it is destroyed last: the statements below were prepared on this
  // connection and have to be finalised before it closes.
  Connection connection;
  Statement begin;
  Statement commit;
  Statement statement;
};

// A separate file from the kernel's, so the two sides never wait for each other's locks.
const std::filesystem::path& direct_path() {
  static const std::filesystem::path path = [] {
    auto p = bench_folder() / "direct.sqlite";
    create_database(p);
    return p;
  }();
  return path;
}

std::unique_ptr<Direct> open_direct(bool as_writer) {
  auto connection = Connection::open(direct_path());
  if (!connection || !configure_connection(*connection)) std::abort();
  // Applied after the common settings, so these win. The writer syncs the log at each commit and
  // leaves out automatic checkpoints; the reader refuses changes to the database.
  const char* extra = as_writer ? "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 0"
                                : "PRAGMA query_only = ON";
  if (!connection->execute(extra)) std::abort();
  // IMMEDIATE takes the write lock at the start of the transaction, while DEFERRED takes no lock
  // until the first statement reads.
  auto begin = connection->prepare(as_writer ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  auto commit = connection->prepare("COMMIT");
  auto statement = connection->prepare(as_writer ? kInsertSql : kReadSql);
  if (!begin || !commit || !statement) std::abort();
  return std::make_unique<Direct>(
      Direct{std::move(*connection), std::move(*begin), std::move(*commit), std::move(*statement)});
}

// The first call opens both connections, whichever role is asked for. They are shared by the
// single-threaded benchmarks; the threaded one opens its own.
Direct& direct(bool writer) {
  static auto reader = open_direct(false);
  static auto writer_side = open_direct(true);
  return writer ? *writer_side : *reader;
}

void step_once(Statement& statement) {
  if (!statement.run()) std::abort();
  // A statement that has run must be reset before it can run again; begin and commit are reused in
  // each iteration.
  statement.reset();
}

// Shared by the kernel and the direct side, so both pay for the same binding and stepping. The
// name is returned as a string of its own and outlives the reset that follows in the caller.
std::expected<std::string, std::string> read_row(Statement& statement, std::int64_t id) {
  if (auto bound = statement.bind(1, id); !bound) return std::unexpected(bound.error().message);
  if (auto row = statement.step_row(); !row) return std::unexpected(row.error().message);
  return statement.column_text(0);
}

// One point read in its own transaction, as the kernel runs it.
std::expected<std::string, std::string> direct_read(Direct& side, std::int64_t id) {
  step_once(side.begin);
  auto name = read_row(side.statement, id);
  // The SELECT still stands on its row here. SQLite keeps the read transaction open while a
  // statement is unfinished, so it is reset before the commit, also when the read failed.
  side.statement.reset();
  side.statement.clear_bindings();
  step_once(side.commit);
  return name;
}

std::expected<std::int64_t, std::string> insert_row(Statement& statement, std::int64_t n) {
  if (auto bound = statement.bind(1, "bench-" + std::to_string(n)); !bound) return std::unexpected(bound.error().message);
  if (auto done = statement.run(); !done) return std::unexpected(done.error().message);
  // Returns the number it was given, not the id of the new row.
  return n;
}

std::expected<std::string, std::string> kernel_read(Transaction& tx, std::int64_t id) {
  auto statement = tx.prepare(kReadSql);
  if (!statement) return std::unexpected(statement.error().message);
  return read_row(*statement, id);
}

std::expected<std::int64_t, std::string> kernel_insert(Transaction& tx, std::int64_t n) {
  auto statement = tx.prepare(kInsertSql);
  if (!statement) return std::unexpected(statement.error().message);
  return insert_row(*statement, n);
}

void BM_PointRead_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  std::int64_t id = 1;
  for (auto _ : state) {
    auto name = db_read(handle, "bench.items.get", "bench", [id](Transaction& tx) { return kernel_read(tx, id); });
    if (!name) state.SkipWithError(name.error().c_str());
    benchmark::DoNotOptimize(name);
    // Steps through the ids and wraps: 1 gives 2, 9999 gives 10000, and 10000 gives 1.
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_PointRead_Kernel)->UseRealTime();

void BM_PointRead_Direct(benchmark::State& state) {
  Direct& side = direct(false);
  std::int64_t id = 1;
  for (auto _ : state) {
    auto name = direct_read(side, id);
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_PointRead_Direct)->UseRealTime();

void BM_InsertRow_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter goes up as the lambda is created, so each iteration inserts a new name: bench-1,
    // bench-2 and so on.
    auto id = db_write(handle, "bench.items.insert", "bench", [m = ++n](Transaction& tx) { return kernel_insert(tx, m); });
    if (!id) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
}
// The count is fixed, and equal to the direct side's, so that both tables grow by the same 2,000
// rows during a run.
BENCHMARK(BM_InsertRow_Kernel)->Iterations(2000)->UseRealTime();

void BM_InsertRow_Direct(benchmark::State& state) {
  Direct& side = direct(true);
  std::int64_t n = 0;
  for (auto _ : state) {
    step_once(side.begin);
    auto id = insert_row(side.statement, ++n);
    side.statement.reset();
    side.statement.clear_bindings();
    step_once(side.commit);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_InsertRow_Direct)->Iterations(2000)->UseRealTime();

// Several callers reading at once through the eight readers.
void BM_ReadThroughput_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  // The product is reduced first, then 1 added: caller 0 starts at row 1, caller 3 at 2992, caller
  // 7 at 6980. The callers thus read different parts of the table.
  std::int64_t id = 1 + state.thread_index() * 997 % kRows;
  for (auto _ : state) {
    auto name = db_read(handle, "bench.items.get", "bench", [id](Transaction& tx) { return kernel_read(tx, id); });
    if (!name) state.SkipWithError(name.error().c_str());
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
  // Yields the items_per_second counter, summed over the threads, from which the reporter takes
  // its throughput figures.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThroughput_Kernel)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same on direct connections, one per caller: what SQLite itself allows
// on this machine, the ceiling of the kernel's figures.
void BM_ReadThroughput_Direct(benchmark::State& state) {
  // Eight connections match the largest thread count registered below, so no two callers share
  // one. More threads than that would need more connections here, since the index wraps around.
  static std::vector<std::unique_ptr<Direct>> sides = [] {
    std::vector<std::unique_ptr<Direct>> out;
    for (int i = 0; i < 8; ++i) out.push_back(open_direct(false));
    return out;
  }();
  Direct& side = *sides[static_cast<std::size_t>(state.thread_index()) % sides.size()];
  std::int64_t id = 1 + state.thread_index() * 997 % kRows;
  for (auto _ : state) {
    auto name = direct_read(side, id);
    benchmark::DoNotOptimize(name);
    id = id % kRows + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThroughput_Direct)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Callers writing at once, each waiting for its own deferred insert and
// then sending the next: the writes that queue meanwhile share a commit.
void BM_DeferredWriteThroughput_Kernel(benchmark::State& state) {
  const DbHandle& handle = kernel_handle_for_bench();
  for (auto _ : state) {
    // Every row gets the name bench-0, which the table accepts as the column is not unique.
    auto id = db_write_deferred(handle, "bench.items.insert", "bench", [](Transaction& tx) { return kernel_insert(tx, 0); });
    if (!id) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeferredWriteThroughput_Kernel)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The console report, then the figures the kernel is held to: kernel against
// direct per operation, and read throughput against one caller.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A run that ended in an error has no usable time, so it stays out of the summary.
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      per_op_[name] = run.GetAdjustedRealTime();
      auto rate = run.counters.find("items_per_second");
      // Tested first because this name contains _Kernel too: in the branch below its rates would
      // replace the kernel's read throughput for the same thread counts.
      if (rate != run.counters.end() && name.starts_with("BM_DeferredWriteThroughput")) {
        write_throughput_[run.threads] = rate->second.value;
      } else if (rate != run.counters.end()) {
        const bool kernel = name.find("_Kernel") != std::string::npos;
        (kernel ? throughput_ : direct_throughput_)[run.threads] = rate->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Prints nothing if either side is absent, for example when a filter left it out. A kernel
    // time of 6 against a direct time of 4 prints as 1.50x direct.
    auto ratio = [&](const char* kernel, const char* direct) {
      auto k = find(kernel);
      auto d = find(direct);
      if (k > 0 && d > 0) std::cout << fmt::format("{:<34} {:.2f}x direct\n", kernel, k / d);
    };
    ratio("BM_PointRead_Kernel", "BM_PointRead_Direct");
    ratio("BM_InsertRow_Kernel", "BM_InsertRow_Direct");
    auto scaling = [](const char* side, const std::map<int, double>& rates) {
      auto one = rates.find(1);
      // Without a run of one caller there is no base to scale against, so that side is left out.
      if (one == rates.end()) return;
      for (const auto& [threads, rate] : rates) {
        std::cout << fmt::format("read throughput {}, {} caller(s): {:.0f}/s, {:.2f}x one caller\n", side, threads,
                                 rate, rate / one->second);
      }
    };
    scaling("kernel", throughput_);
    scaling("direct", direct_throughput_);
    for (const auto& [threads, rate] : write_throughput_) {
      std::cout << fmt::format("deferred writes, {} caller(s): {:.0f}/s\n", threads, rate);
    }
  }

 private:
  // Matches by prefix because the reported names carry suffixes such as
  // /iterations:2000/real_time. Returns 0 when no name fits, which the caller takes as not
  // measured.
  double find(const std::string& prefix) const {
    for (const auto& [name, time] : per_op_) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return 0;
  }

  std::map<std::string, double> per_op_;
  // The throughput maps are keyed by the number of threads, so the summary lists 1, 4 and 8
  // callers in that order.
  std::map<int, double> throughput_;
  std::map<int, double> direct_throughput_;
  std::map<int, double> write_throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  // The library passes each group of results to the reporter as it finishes and calls Finalize
  // after the last, when both sides of each ratio have been collected.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
