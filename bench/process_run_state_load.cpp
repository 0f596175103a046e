// The state load of a process run with 250 node runs of 20 steps each,
// through the storage kernel, against the same reads in one deferred
// transaction on a plain connection to the same file with the readers'
// settings. The kernel adds a queue and a thread hop per load; the load must
// stay within one and a half times the bare reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "db/configure_connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "process/run_reads.hpp"

namespace {

using namespace morvane;

// Times one read of a run's detail along two paths over the same database file. The seed goes in
// once through the storage handle, then a plain connection is opened on that file. In the timed
// loop, seconds_per averages a batch of loads through the handle and then a batch of bare reads.
// The two averages become the counters, and their quotient decides whether the case ends in an
// error.
constexpr double kMostRatio = 1.5;

// Order matters: later statements build their rows by selecting from those that earlier ones
// inserted. Node runs yield one execution run each, and the last insert pairs each execution run
// with 20 numbers, which makes 250 * 20 = 5000 steps.
std::expected<void, std::string> seed(db::Transaction& tx) {
  // The first recursion counts 0 to 249. For n = 75 it gives node run 'n075' started at 00:01:15,
  // execution run 'xn075', and steps 'xn075-0' to 'xn075-19'.
  auto done = tx.execute(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'C', 'x', 'x');"
      "INSERT INTO processes (id, title, draft_json, current_published_version, created_at, updated_at) VALUES "
      "('p', 'P', '{}', 'v1', 'x', 'x');"
      "INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES "
      "('p', 'v1', 'P', '{\"nodes\":[],\"edges\":[]}', 'x');"
      "INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, status, started_at, "
      "updated_at) VALUES ('r', 'c', 'p', 'v1', 'running', 'x', 'x');"
      "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 249) "
      "INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, raw_response, input_json, "
      "output_json, started_at, finished_at) SELECT printf('n%03d', n), 'r', printf('node%d', n), 'Node', 1, "
      "'completed', 'answer text', '{}', '{\"a\":1}', printf('2026-01-01T00:%02d:%02dZ', n / 60, n % 60), 'y' FROM i;"
      "INSERT INTO execution_runs (id, process_node_run_id, status, started_at, summary) "
      "SELECT 'x' || id, id, 'completed', started_at, 'Done' FROM process_node_runs;"
      "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 19) "
      "INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, title, detail, started_at, "
      "finished_at, input_json, output_json) SELECT r.id || '-' || i.n, r.id, 'orchestrator', 'tool', 'completed', "
      "'Step', 'detail', printf('2026-01-01T01:00:%02dZ', i.n), 'z', '{}', '{}' FROM execution_runs r, i;");
  if (!done) return std::unexpected(done.error().message);
  return {};
}

// Returns the mean wall time of one step. The clock is read only around the whole batch, so its
// own cost is spread over it; count is the divisor and must be above zero.
template <class Step>
double seconds_per(int count, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

void BM_ProcessRunStateLoadAgainstBareReads(benchmark::State& state) {
  const auto folder = bench::bench_folder("process-run-state");
  const auto file = folder / "data.sqlite";
  auto storage = db::open_database(file);
  bench::check(storage, "database");
  bench::check(db::db_write(*storage, "bench.seed", "bench", seed), "seed");

  auto plain = db::Connection::open(file);
  bench::check(plain, "plain connection");
  bench::check(db::configure_connection(*plain), "plain settings");
  // With query_only on, SQLite refuses changes to the database through this connection, so the
  // bare path can only read.
  bench::check(plain->execute("PRAGMA query_only = ON"), "plain query_only");

  const int loads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double kernel = seconds_per(loads, [&] {
      auto loaded = process::load_process_run_state(*storage, "r");
      bench::check(loaded, "state load");
      // The size test comes first, so front() is not reached on an empty list.
      if (loaded->node_runs.size() != 250 || loaded->node_runs.front().orchestration_steps.size() != 20)
        bench::fail("state load: unexpected shape");
    });
    const double bare = seconds_per(loads, [&] {
      // A deferred transaction takes its read lock at the first SELECT, and from then on the reads
      // share one snapshot.
      bench::check(plain->run_cached("BEGIN DEFERRED"), "begin");
      db::Transaction tx(*plain);
      auto loaded = process::read_process_run_detail(tx, "r");
      bench::check(loaded, "bare reads");
      bench::check(plain->run_cached("COMMIT"), "commit");
    });
    state.counters["load_ms"] = kernel * 1000;
    state.counters["bare_ms"] = bare * 1000;
    state.counters["ratio"] = kernel / bare;
    // The limit itself passes: 6 ms against 4 ms is exactly 1.5, and only a larger ratio is an
    // error.
    if (kernel / bare > kMostRatio) state.SkipWithError("the state load costs more than 1.5 times the bare reads");
  }
  (void)db::shutdown_storage(*storage);
}

// One pass already holds 40 loads of each path, so a single iteration is enough. The reported time
// covers both batches together; the comparison is in the counters.
BENCHMARK(BM_ProcessRunStateLoadAgainstBareReads)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
