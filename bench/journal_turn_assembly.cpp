// Turn assembly from the journal as every model turn does it: the epoch's
// events replayed through the kernel (each checksum verified, each payload
// decoded) and the provider-neutral request assembled from them, for
// histories of 100, 1,000 and 10,000 events.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "journal/journal.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

using bench::check;

const std::filesystem::path& assembly_folder() { return morvane::bench::bench_folder("assembly"); }

// Opened on the first call and kept for the whole process, so the fill, the timed loop and the
// shutdown in main all work on one handle.
const db::DbHandle& assembly_db() {
  static const db::DbHandle handle = [] {
    auto opened = db::open_database(assembly_folder() / "app.sqlite");
    check(opened, "open");
    return *opened;
  }();
  return handle;
}

// A session of `events` events in turns of three: the user's message, an
// environment note and the assistant's answer, each a few hundred bytes.
std::string session_with(std::int64_t events) {
  // The harness may call a case several times while it settles the iteration count. Remembering
  // the sessions by size means that each history is written once and later calls only get its id
  // back.
  static std::map<std::int64_t, std::string> made;
  if (auto found = made.find(events); found != made.end()) return found->second;
  const std::string session = "bench-" + std::to_string(events);
  const std::string text(300, 'x');
  auto done = db::db_write(assembly_db(), "bench.journal.fill", session,
                           [&](db::Transaction& tx) -> std::expected<void, std::string> {
                             if (auto row = tx.run("INSERT INTO agent_sessions(id) VALUES(?1)", session); !row) return row;
                             // Epoch 0 starts from an encoded empty request, so the messages
                             // assembled later come from the events. The timed loop reads this row
                             // back first and passes its retained_seq to the replay.
                             if (auto row = tx.run("INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,"
                                                   "retained_seq,reason) VALUES(?1,0,?2,'cfg',1,'initial')",
                                                   session, journal::journal_encode_request(model::ModelTurnRequest{}));
                                 !row) {
                               return row;
                             }
                             for (std::int64_t i = 0; i < events; ++i) {
                               // Both choices follow the remainder by three: i = 0 is a user
                               // message, 1 an environment note that also carries the User role, 2
                               // a provider answer with the Assistant role. For 100 events the
                               // last index is 99, remainder 0, so the history ends on a user
                               // message, as it does for 1,000 and 10,000.
                               const char* kind = i % 3 == 0 ? "user" : i % 3 == 1 ? "environment" : "provider";
                               const auto role = i % 3 == 2 ? model::ModelMessageRole::Assistant
                                                            : model::ModelMessageRole::User;
                               auto seq = journal::journal_append_event(
                                   tx, session, "e" + std::to_string(i), kind,
                                   journal::journal_encode_content(model::TextContent{role, text, {}}));
                               if (!seq) return std::unexpected(seq.error());
                             }
                             return {};
                           });
  check(done, "fill");
  // Recorded only after the fill has passed its check.
  made.emplace(events, session);
  return session;
}

void BM_TurnAssemblyFromJournal(benchmark::State& state) {
  // Filling happens before the loop and so stays out of the measured time.
  const std::string session = session_with(state.range(0));
  std::size_t messages = 0;
  for (auto _ : state) {
    auto loaded = journal::journal_instructions(assembly_db(), session);
    check(loaded, "load");
    // `loaded` is dereferenced twice, once for the result and once for the value inside it, which
    // relies on the epoch row that session_with inserted.
    auto prepared = journal::journal_prepared_events(assembly_db(), session, (*loaded)->retained_seq);
    check(prepared, "replay");
    const model::ModelTurnRequest request = journal::assemble_epoch_request(**loaded, prepared->events);
    messages = request.messages.size();
    benchmark::DoNotOptimize(messages);
  }
  // Shows the number of messages in the last assembled request, not the size asked for, so the two
  // can be compared in the report.
  state.counters["events"] = static_cast<double>(messages);
  // The size given here is what Complexity() fits the times of the three histories against.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TurnAssemblyFromJournal)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the storage can be shut down after the last case.
// If a filter selects no case, the call to assembly_db() here is the one that opens the database.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)db::shutdown_storage(assembly_db());
  return 0;
}
