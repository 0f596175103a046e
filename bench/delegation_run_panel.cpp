// What the run panel reads on every "delegation.changed": the plan snapshot
// (the plan, its 13 tasks, its latest event sequence) and one page of 100
// events of a plan with 1,000 events. Through the storage kernel, as the
// program reads it, against the same statements and row mapping on a plain
// connection to the same file with the same settings, each read in its own
// deferred transaction as the kernel runs it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "db/configure_connection.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/open_database.hpp"
#include "delegation/delegation.hpp"
#include "events/event_hub.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

// The filler below writes exactly this many rows, and both benchmarks compare their snapshot's
// size with it.
constexpr int kTasks = 13;
constexpr int kEvents = 1000;
// Given to the kernel's page read and bound as the LIMIT of the direct one, so both sides ask for
// pages of the same length.
constexpr std::int64_t kPage = 100;

struct Fixture {
  db::DbHandle db;
  std::string plan_id;
  std::int64_t page_after = 0;  // a page from the middle of the log
};

// Seeds the database on the first call and hands out the same fixture afterwards. The library may
// call a benchmark function several times while it looks for an iteration count, and the static
// keeps those calls from seeding again.
const Fixture& fixture() {
  static const Fixture made = [] {
    auto db = db::open_database(bench::bench_folder("delegation") / "app.sqlite");
    bench::check(db, "open database");
    const delegation::DelegationRepository repository{*db, events::new_event_hub()};
    auto plan = repository.create_plan({"run-1", "conversation-1", std::nullopt, "Summarise the quarter"});
    bench::check(plan, "create plan");
    // Thirteen tasks are more than dispatch's fan-out allows a plan; rows as
    // dispatch writes them, with the columns a finished run leaves behind.
    auto filled = db::db_write(*db, "bench.fill", "bench", [id = plan->id](db::Transaction& tx) {
      for (int i = 0; i < kTasks; ++i) {
        // Zero-padded ids and seconds make text order equal insert order: task 2 gets "02" in both
        // and sorts before task 10. The direct read's ORDER BY created_at,id therefore returns the
        // rows as they were written.
        auto task = tx.run(
            "INSERT INTO delegation_tasks (id,plan_id,depth,objective,assigned_capability_id,delegation_mode,"
            "allowed_capability_ids_json,completion_criteria_json,output_schema_json,status,attempt_count,"
            "result_json,started_at,finished_at,created_at,updated_at) VALUES (?1,?2,1,?3,'worker.local','local',"
            "'[\"internal.files.read\",\"internal.web.search\"]','[\"cites sources\"]','{\"type\":\"object\"}',"
            "'completed',1,'{\"summary\":\"done\",\"score\":0.8}','2026-01-01T00:00:01Z','2026-01-01T00:05:00Z',"
            "?4,?4)",
            fmt::format("delegation-task-{:02}", i), id, fmt::format("Part {} of the quarterly summary", i),
            fmt::format("2026-01-01T00:00:{:02}Z", i));
        // An error leaves the closure at once and reaches the check on `filled`.
        if (!task) return std::expected<std::int64_t, std::string>(std::unexpected(task.error()));
      }
      std::int64_t middle = 0;
      // Appends 999 events and deals them out to the tasks in turn: i = 14 goes to task 01, since
      // 14 % 13 is 1.
      for (int i = 0; i < kEvents - 1; ++i) {
        auto event = delegation::append_event(tx, id, fmt::format("delegation-task-{:02}", i % kTasks),
                                              "task.remote_progress",
                                              {{"remoteContextId", "ctx"}, {"remoteState", "working"},
                                               {"remoteTaskId", fmt::format("remote-{}", i)}});
        if (!event) return std::expected<std::int64_t, std::string>(std::unexpected(event.error()));
        // Keeps the row id of the event at i = 500, which the page query later compares with
        // `sequence`. Another 498 events follow it (i = 501 to 998), enough to fill a page of 100.
        // If kEvents shrinks, that tail must still hold kPage events, or both benchmarks report a
        // failed read.
        if (i == kEvents / 2) middle = tx.last_insert_rowid();
      }
      return std::expected<std::int64_t, std::string>(middle);
    });
    bench::check(filled, "fill plan");
    return Fixture{*db, plan->id, *filled};
  }();
  return made;
}

// Makes the panel's two reads through the service and the storage handle. The fixture is fetched
// before the loop, so seeding stays out of the measured time.
void BM_RunPanelRead_Kernel(benchmark::State& state) {
  const Fixture& f = fixture();
  const delegation::DelegationService service{f.db, events::new_event_hub()};
  for (auto _ : state) {
    auto snapshot = service.plan_snapshot(f.plan_id);
    auto page = delegation::read_event_page(f.db, f.plan_id, f.page_after, kPage);
    // The sizes are checked as well as the errors, because a short result would be cheaper to read
    // and would flatter the figure.
    if (!snapshot || snapshot->tasks.size() != kTasks || !page || page->size() != kPage)
      state.SkipWithError("run panel read failed");
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(page);
  }
}
// The unit stays at the default nanoseconds here and on the direct benchmark: the summary divides
// by 1000 to print microseconds.
BENCHMARK(BM_RunPanelRead_Kernel)->UseRealTime();

// A reader connection configured as the kernel configures its readers, with
// its statements prepared once.
struct Direct {
  // Declared before the statements, so it is destroyed after them: members go in reverse order,
  // and a statement must not outlive its connection.
  db::Connection connection;
  db::Statement begin, commit, plan, tasks, latest, page;
};

std::unique_ptr<Direct> open_direct() {
  auto connection = db::Connection::open(bench::bench_folder("delegation") / "app.sqlite");
  bench::check(connection, "open direct");
  bench::check(db::configure_connection(*connection), "configure direct");
  // From here on SQLite refuses changes to the database through this connection.
  bench::check(connection->execute("PRAGMA query_only = ON"), "query only");
  auto prepare = [&](const std::string& sql) {
    auto statement = connection->prepare(sql);
    bench::check(statement, "prepare");
    return std::move(*statement);
  };
  auto direct = std::make_unique<Direct>();
  direct->begin = prepare("BEGIN DEFERRED");
  direct->commit = prepare("COMMIT");
  // The select lists come from the delegation code, as do the row mappers used below, so columns
  // and mapping stay in step.
  direct->plan = prepare(std::string(delegation::kPlanSelect) + " WHERE id=?1");
  direct->tasks = prepare(std::string(delegation::kTaskSelect) + " WHERE plan_id=?1 ORDER BY created_at,id");
  // MAX over no rows yields one row holding NULL; COALESCE turns that into 0.
  direct->latest = prepare("SELECT COALESCE(MAX(sequence),0) FROM delegation_events WHERE plan_id=?1");
  direct->page =
      prepare(std::string(delegation::kEventSelect) + " WHERE plan_id=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3");
  // Moved last, because `prepare` works on the local connection until here.
  direct->connection = std::move(*connection);
  return direct;
}

// For BEGIN and COMMIT, which return no rows. The reset makes the statement ready for its next
// use.
void run(db::Statement& statement) {
  if (!statement.run()) bench::fail("statement");
  statement.reset();
}

// One read in its own transaction; `read` steps the bound statement.
template <class Read>
auto in_transaction(Direct& d, db::Statement& statement, Read&& read) {
  run(d.begin);
  // `read` must return values that own their data, since the row is gone after the reset. The
  // reset also comes before COMMIT because SQLite keeps a read transaction open while a statement
  // is still stepping.
  auto value = read(statement);
  statement.reset();
  statement.clear_bindings();
  run(d.commit);
  return value;
}

template <class Map>
auto rows(db::Statement& statement, Map&& map) {
  // The element type is what the mapper's result holds once dereferenced; decltype works it out
  // without running the mapper.
  std::vector<typename std::decay_t<decltype(*map(statement))>> out;
  while (*statement.step()) out.push_back(*map(statement));
  return out;
}

void BM_RunPanelRead_Direct(benchmark::State& state) {
  const Fixture& f = fixture();
  // The fixture call above must come first: preparing these statements needs the tables it
  // creates. The static keeps one connection and its statements across repeated calls of this
  // function.
  static auto direct = open_direct();
  Direct& d = *direct;
  for (auto _ : state) {
    auto plan = in_transaction(d, d.plan, [&](db::Statement& s) {
      (void)s.bind(1, f.plan_id);
      // Both arms of the conditional need one type, hence the spelled-out std::expected around the
      // error.
      return *s.step() ? delegation::delegation_plan_from_row(s)
                       : std::expected<delegation::DelegationPlan, std::string>(std::unexpected("no plan"));
    });
    auto tasks = in_transaction(d, d.tasks, [&](db::Statement& s) {
      (void)s.bind(1, f.plan_id);
      return rows(s, delegation::delegation_task_from_row);
    });
    auto latest = in_transaction(d, d.latest, [&](db::Statement& s) {
      (void)s.bind(1, f.plan_id);
      return *s.step() ? s.column_int64(0) : 0;
    });
    // Assembled inside the loop, so that building the snapshot counts in the direct figure too.
    delegation::DelegationPlanSnapshot snapshot{*plan, std::move(tasks), latest};
    auto page = in_transaction(d, d.page, [&](db::Statement& s) {
      (void)s.bind_all(f.plan_id, f.page_after, kPage);
      return rows(s, delegation::delegation_event_from_row);
    });
    if (snapshot.tasks.size() != kTasks || page.size() != kPage) state.SkipWithError("direct read failed");
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_RunPanelRead_Direct)->UseRealTime();

// The console report, then the figure the storage path is held to: at most
// 1.5 times the plain connection (medians when repetitions were asked for).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // The library reports single repetitions before their aggregates, so a median overwrites the
  // times stored earlier: runs of 40, 50 and 42 leave 50, then the median sets 42. Other
  // aggregates, such as the mean, are passed over. The key is the bare function name, without the
  // "/real_time" suffix the console shows.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(run.run_name.function_name);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Indexing the map yields 0 for a benchmark that was filtered out or failed, and the test
    // below then drops the summary line and avoids a division by zero.
    const double kernel = times_["BM_RunPanelRead_Kernel"];
    const double direct = times_["BM_RunPanelRead_Direct"];
    if (kernel > 0 && direct > 0)
      std::cout << fmt::format("run panel read{}: kernel {:.1f} us, direct {:.1f} us, {:.2f}x direct (goal 1.5x)\n",
                               medians_.empty() ? "" : " (medians)", kernel / 1000, direct / 1000, kernel / direct);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the reporter can be passed in. The ratio is
// printed, not enforced: the exit code does not depend on it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
