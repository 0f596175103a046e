// A scheduler pass over 10,000 enabled interval triggers, none of them due,
// against the same due query on a plain connection with the kernel's reader
// settings, in the same run: what the pass, the pass time and the storage
// kernel add to the query itself. The goal is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "db/configure_connection.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "events/event_hub.hpp"
#include "platform/memory_credential_store.hpp"
#include "triggers/scheduler_queries.hpp"
#include "triggers/trigger_rows.hpp"
#include "triggers/trigger_scheduler.hpp"
#include "utils/time.hpp"

namespace {

using namespace morvane;

// Fills a new database with triggers that lie in the future, then times a scheduler pass and a
// hand-run due query one after the other in each iteration. Both read the same file, the pass
// through the database handle and the query through a second connection with prepared statements.
// Alternating them lets a slow spell of the machine touch both sums. The ratio of the sums decides
// whether the benchmark is reported as an error.
constexpr int kTriggers = 10000;
constexpr double kMostRatio = 1.5;

// Inserts all rows with one statement in one write transaction. The recursive part counts from 1
// to kTriggers, and row i is due one year and i seconds from now, so row 10000 comes 2 h 46 min 40
// s after the year mark. Doubled braces in the text are fmt's escape for single ones in the JSON.
void seed_triggers(const db::DbHandle& db) {
  auto seeded = db::db_write(db, "bench.seed", "bench", [](db::Transaction& tx) -> std::expected<void, std::string> {
    // Due in a year or more; spread, as saves at different times leave them.
    auto done = tx.execute(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO triggers (id, name, kind, config_json, enabled, next_fire_at, created_at, updated_at) "
        "SELECT 'trig-' || i, 'Trigger ' || i, 'interval', '{{\"every\":1,\"unit\":\"hours\"}}', 1, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 year', '+' || i || ' seconds'), "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n",
        kTriggers));
    if (!done) return std::unexpected(done.error().message);
    return {};
  });
  bench::check(seeded, "seed triggers");
}

// The due query as storage runs it, on a connection of its own.
std::size_t plain_due_query(db::Connection& connection, db::Statement& begin, db::Statement& query,
                            db::Statement& commit) {
  // Taken inside the timed call, so the plain side also pays for making its own timestamp.
  auto now = utc_timestamp_now();
  bench::check(now, "pass time");
  if (!begin.run()) bench::fail("BEGIN");
  begin.reset();
  if (!query.bind(1, *now)) bench::fail("bind");
  std::size_t rows = 0;
  for (;;) {
    auto row = query.step();
    if (!row) bench::fail(row.error().message);
    if (!*row) break;
    // Due rows would be mapped to records as well, not just stepped over; with none due, the loop
    // ends at the first step.
    auto record = triggers::map_trigger_row(query);
    bench::check(record, "row");
    ++rows;
  }
  // SQLite refuses to bind a statement that hasn't been reset after stepping, so the next
  // iteration depends on this. Reset keeps the old value, hence the separate clearing.
  query.reset();
  query.clear_bindings();
  if (!commit.run()) bench::fail("COMMIT");
  commit.reset();
  (void)connection;
  return rows;
}

void BM_SchedulerPassNoneDueAgainstPlainQuery(benchmark::State& state) {
  const auto folder = bench::bench_folder("trigger-scheduler-pass");
  const auto path = folder / "bench.sqlite";
  // The log and shared-memory files belong to the database file and go with it. Removing a path
  // that doesn't exist isn't an error, so a first run passes too.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  auto db = db::open_database(path);
  bench::check(db, "open database");
  seed_triggers(*db);

  auto connection = db::Connection::open(path);
  // The conditions run from left to right: open, configure, then query_only, which makes SQLite
  // reject writes on this connection.
  if (!connection || !db::configure_connection(*connection) || !connection->execute("PRAGMA query_only = ON"))
    bench::fail("plain connection");
  // Prepared once, outside the timing, so the plain side measures running the statements and not
  // compiling them.
  auto begin = connection->prepare("BEGIN DEFERRED");
  auto query = connection->prepare(triggers::list_due_sql());
  auto commit = connection->prepare("COMMIT");
  if (!begin || !query || !commit) bench::fail("prepare");

  const triggers::TriggerService service{.worker_id = "trigger-worker-bench",
                                         .processes = nullptr,
                                         .db = *db,
                                         .secrets = secrets::SecretStore(*db, platform::make_memory_credential_store()),
                                         .internal_tools = std::nullopt,
                                         .events = events::new_event_hub()};
  double pass_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto pass = triggers::run_scheduler_pass(service, {});
    pass_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Checked after the clock has been read, so that the check isn't charged to the pass.
    bench::check(pass, "scheduler pass");
    start = std::chrono::steady_clock::now();
    const std::size_t due = plain_due_query(*connection, *begin, *query, *commit);
    plain_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Any due row would mean the two sides no longer measure an idle pass, so the benchmark fails
    // instead of reporting a ratio.
    if (due != 0) bench::fail(fmt::format("{} triggers due", due));
  }
  state.counters["pass_ms"] = pass_seconds * 1000 / state.iterations();
  state.counters["plain_ms"] = plain_seconds * 1000 / state.iterations();
  state.counters["ratio"] = pass_seconds / plain_seconds;
  // For example, 0.3 s of passes against 0.2 s of queries is 1.5 and passes; only more than that
  // is an error.
  if (pass_seconds / plain_seconds > kMostRatio) state.SkipWithError("the pass costs more than 1.5 times the query");
  (void)db::shutdown_storage(*db);
}

BENCHMARK(BM_SchedulerPassNoneDueAgainstPlainQuery)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
