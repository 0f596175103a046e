// The generation switch holds the file policy write lock, so every
// file-access decision waits for it. "enterprise.generation.switch_current"
// of 500 revisions with 100 managed rows and 50 policies through the storage
// kernel, against the same statements on a plain connection with the
// writer's settings.
#include <benchmark/benchmark.h>

#include <cstdint>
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
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "enterprise/enterprise.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;
using enterprise::GenerationSwitch;
using enterprise::ManagedItem;
using enterprise::ManagedResourceInput;
using enterprise::StagedArtifactRevision;

constexpr int kRevisions = 500;
constexpr int kManagedRows = 100;
constexpr int kPolicies = 50;
constexpr int kRetiredPaths = 10;

// The first 100 entries are of kind "process" and the other 400 "skill". Their artifact ids,
// artifact-0000 to artifact-0099, are the ones managed() refers to, so both must keep the same
// four-digit padding and the same kManagedRows.
std::vector<StagedArtifactRevision> revisions() {
  std::vector<StagedArtifactRevision> list;
  for (int i = 0; i < kRevisions; ++i) {
    StagedArtifactRevision r;
    r.artifact_id = fmt::format("artifact-{:04}", i);
    r.kind = i < kManagedRows ? "process" : "skill";
    r.revision = "r1";
    r.name = fmt::format("Artifact {}", i);
    r.descriptor_json = fmt::format("{{\"id\":\"artifact-{:04}\",\"revision\":\"r1\"}}", i);
    r.status = "installed";
    r.local_kind = i < kManagedRows ? "process" : "skill";
    r.local_id = fmt::format("local-{:04}", i);
    r.immutable_relative_path = fmt::format("enterprise/artifacts/{:04}/r1", i);
    r.content_sha256 = std::string(64, 'a');
    list.push_back(std::move(r));
  }
  return list;
}

// Even numbers become model endpoints and odd ones processes, 50 of each: 6 gives model-0006 and 7
// gives process-0007, each naming the artifact of its own number. The ids do not depend on the
// generation, so each switch brings the same managed rows under a new generation_id.
ManagedResourceInput managed(const std::string& generation_id) {
  ManagedResourceInput input;
  input.enterprise_id = "E";
  input.generation_id = generation_id;
  for (int i = 0; i < kManagedRows; ++i) {
    const std::string id = fmt::format("{:04}", i);
    if (i % 2 == 0) {
      input.items.push_back(enterprise::ManagedModelEndpoint{.local_id = "model-" + id, .artifact_id = "artifact-" + id,
                                                             .name = "Model " + id, .provider = "openai",
                                                             .protocol = "openai_responses", .model = "m"});
    } else {
      input.items.push_back(enterprise::ManagedProcess{.local_id = "process-" + id, .artifact_id = "artifact-" + id,
                                                       .name = "Process " + id, .revision = "r1",
                                                       .snapshot_json = "{\"nodes\":[],\"edges\":[]}"});
    }
  }
  std::vector<file_access::EnterpriseFileAccessPolicy> policies;
  for (int i = 0; i < kPolicies; ++i) {
    policies.push_back({.resource_id = fmt::format("policy-{}", i), .revision = "1", .name = fmt::format("P {}", i),
                        .path = fmt::format("/srv/share-{}", i), .kind = "folder", .recursive = true,
                        .tier = file_access::FileAccessTier::Read});
  }
  input.policies.policies = std::move(policies);
  input.policies.trusted_until = 4000000000;
  return input;
}

// The round number is part of each path, so no two rounds retire the same one: round 3 gives
// old-3-0 to old-3-9.
std::vector<std::string> retired_paths(int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < kRetiredPaths; ++i) paths.push_back(fmt::format("enterprise/staging/old-{}-{}", n, i));
  return paths;
}

// A ready generation for the next switch, the revisions staged once.
std::expected<void, std::string> prepare_generation(db::Transaction& tx, const std::string& id, bool stage) {
  // The id is bound once and used twice, as the row's id and as its manifest_id. The row begins as
  // 'staging' and turns 'ready' only after the revisions are in; an error on the way is returned
  // at once for the caller's transaction to deal with.
  if (auto added = tx.run("INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) "
                          "VALUES (?1, 'E', ?1, 'staging', 't')",
                          id);
      !added)
    return added;
  // Both benchmarks pass true for gen-1 only. Later generations are switched to with the same list
  // of revisions, which is in the database by then.
  if (stage) {
    if (auto staged = enterprise::stage_generation_revisions(tx, id, "E", revisions(), "t"); !staged) return staged;
  }
  return tx.run("UPDATE enterprise_sync_generations SET status='ready' WHERE id=?1", id);
}

// The database is opened on the first call and the handle kept for the life of the process, so
// opening it is not part of any timed round.
db::DbHandle kernel_side() {
  static const db::DbHandle handle = [] {
    auto opened = db::open_database(bench::bench_folder("enterprise-switch") / "kernel.sqlite");
    bench::check(opened, "open kernel database");
    return *opened;
  }();
  return handle;
}

// The same file layout and schema, then a plain connection configured as the
// kernel's writer is.
db::Connection& direct_side() {
  // open_database is used here just to lay down the schema. The storage it started is shut down
  // before the plain connection opens the same file, so that the measured connection does not
  // share the file with a kernel.
  static db::Connection connection = [] {
    const auto path = bench::bench_folder("enterprise-switch") / "direct.sqlite";
    auto created = db::open_database(path);
    bench::check(created, "create direct database");
    (void)db::shutdown_storage(*created);
    auto opened = db::Connection::open(path);
    bench::check(opened, "open direct connection");
    bench::check(db::configure_connection(*opened), "configure direct connection");
    // With synchronous FULL in WAL mode each commit syncs the log, a cost both sides must carry
    // for the ratio to mean anything. With wal_autocheckpoint at 0 no commit stops to run a
    // checkpoint, so no single round is charged for the log of the ones before it.
    bench::check(opened->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                                 "PRAGMA wal_autocheckpoint = 0; PRAGMA trusted_schema = ON"),
                 "writer pragmas");
    return std::move(*opened);
  }();
  return connection;
}

// Runs `body` between BEGIN IMMEDIATE and COMMIT and turns connection errors into their message
// text, so that callers see one error type. `body` must return a std::expected with a string error
// and must not end the transaction itself.
template <class F>
std::expected<void, std::string> in_direct_transaction(F&& body) {
  db::Connection& connection = direct_side();
  // IMMEDIATE takes the write lock at the start, not at the first write inside `body`.
  if (auto begun = connection.run_cached("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error().message);
  db::Transaction tx(connection);
  auto done = body(tx);
  // The outcome of the ROLLBACK is dropped, so that the error the caller gets is the one from
  // `body`.
  if (!done) {
    (void)connection.run_cached("ROLLBACK");
    return std::unexpected(std::move(done.error()));
  }
  if (auto committed = connection.run_cached("COMMIT"); !committed) return std::unexpected(committed.error().message);
  return {};
}

void BM_GenerationSwitch_Kernel(benchmark::State& state) {
  const db::DbHandle db = kernel_side();
  const enterprise::EnterpriseGenerationStore store{db};
  const auto list = revisions();
  int n = 0;
  for (auto _ : state) {
    // Writing the new generation and building the inputs happen with the clock stopped; only
    // switch_current is timed.
    state.PauseTiming();
    const std::string id = fmt::format("gen-{}", ++n);
    bench::check(db::db_write(db, "bench.prepare", id, [&](db::Transaction& tx) { return prepare_generation(tx, id, n == 1); }),
                 "prepare generation");
    // Built anew in each round, since the switch takes it by move.
    auto input = managed(id);
    auto paths = retired_paths(n);
    state.ResumeTiming();
    auto switched = store.switch_current("E", id, list, paths, "2026-01-01T00:00:00Z", 1800000000, std::move(input));
    // A failed switch marks the run as an error. SummaryReporter then leaves it out, and no ratio
    // is printed from it.
    if (!switched) state.SkipWithError(switched.error().c_str());
  }
}
// Real time, because the calling thread's CPU time would miss what it spends waiting, on a disk
// sync for instance. The count is fixed at 60 on both sides, so both databases go through gen-1 to
// gen-60 and hold the same rows at each round.
BENCHMARK(BM_GenerationSwitch_Kernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_GenerationSwitch_Direct(benchmark::State& state) {
  const auto list = revisions();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = fmt::format("gen-{}", ++n);
    bench::check(in_direct_transaction([&](db::Transaction& tx) { return prepare_generation(tx, id, n == 1); }),
                 "prepare generation");
    // The whole input is put together before the clock resumes. The timed part is one transaction,
    // its BEGIN and COMMIT included.
    GenerationSwitch input{"E", id, list, retired_paths(n), "2026-01-01T00:00:00Z", 1800000000, managed(id)};
    state.ResumeTiming();
    auto switched = in_direct_transaction([&](db::Transaction& tx) -> std::expected<void, std::string> {
      // The value returned by the switch is dropped here, as in_direct_transaction passes on only
      // success or an error.
      auto previous = enterprise::switch_current_generation(tx, std::move(input));
      if (!previous) return std::unexpected(std::move(previous.error()));
      return {};
    });
    if (!switched) state.SkipWithError(switched.error().c_str());
  }
}
BENCHMARK(BM_GenerationSwitch_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// The console report, then the figure the switch is held to (at most 1.3).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The time is per iteration, in the unit the benchmark was registered with. Both use
      // milliseconds, so the two figures can be divided as they are.
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double kernel = 0;
    double direct = 0;
    for (const auto& [name, time] : times_) {
      // The library adds the run's settings to the name, such as the iteration count, so the names
      // are matched by their beginning.
      if (name.starts_with("BM_GenerationSwitch_Kernel")) kernel = time;
      if (name.starts_with("BM_GenerationSwitch_Direct")) direct = time;
    }
    // A zero means that side failed or was filtered out on the command line; then there is no
    // ratio to print. With 13 ms against 10 ms the line reads 1.30x.
    if (kernel > 0 && direct > 0) {
      std::cout << fmt::format("generation switch (500 revisions, 100 managed rows, 50 policies): kernel {:.2f}x "
                               "direct (goal at most 1.30)\n",
                               kernel / direct);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN, so that SummaryReporter can be handed to the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
