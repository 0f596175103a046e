// Event append through the journal (identity look-up, sequence allocation,
// payload normalisation and checksum) against a plain prepared INSERT of the
// same rows on a connection with the kernel writer's settings; both append
// 100 events per transaction. Two more cases append one event per storage
// operation through the kernel, as the journal's operations do: a message
// event and a tool's start record.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/configure_connection.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "journal/journal.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

constexpr int kBatch = 100;

using bench::check;

const std::filesystem::path& bench_folder() { return morvane::bench::bench_folder("journal"); }

// The message event every case appends: a short environment note.
const std::string& event_payload() {
  static const std::string payload = journal::journal_encode_content(model::TextContent{
      model::ModelMessageRole::User,
      R"({"type":"orchestrator_feedback","message":"The tool call finished; continue with the next step of the plan."})",
      {}});
  return payload;
}

void make_session(db::Connection& connection, const std::string& session) {
  auto stmt = connection.prepare("INSERT OR IGNORE INTO agent_sessions(id) VALUES(?1)");
  check(stmt, "prepare session");
  check(stmt->bind(1, session), "bind session");
  check(stmt->run(), "insert session");
}

// A database at the current schema, reopened directly with the writer's settings.
db::Connection& writer_connection() {
  static db::Connection connection = [] {
    const auto path = bench_folder() / "direct.sqlite";
    auto handle = db::open_database(path);
    check(handle, "open");
    check(db::shutdown_storage(*handle), "shutdown");
    auto opened = db::Connection::open(path);
    check(opened, "reopen");
    if (auto configured = db::configure_connection(*opened); !configured) {
      std::fprintf(stderr, "configure: %s\n", configured.error().message.c_str());
      std::abort();
    }
    check(opened->execute("PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 0; PRAGMA trusted_schema = ON"),
          "pragmas");
    return std::move(*opened);
  }();
  return connection;
}

void BM_PlainPreparedInsert(benchmark::State& state) {
  auto& connection = writer_connection();
  const std::string session = "plain-" + std::string("0");
  make_session(connection, session);
  const std::string& payload = event_payload();
  const std::string hash = journal::journal_event_hash(payload);
  auto stmt = connection.prepare(
      "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) VALUES (?1,?2,?3,?4,?5,?6)");
  check(stmt, "prepare insert");
  // The harness calls a case several times; rows go on from where they stopped.
  static std::int64_t seq = 0;
  for (auto _ : state) {
    check(connection.execute("BEGIN IMMEDIATE"), "begin");
    for (int i = 0; i < kBatch; ++i) {
      ++seq;
      stmt->reset();
      check(stmt->bind_all(session, seq, "env-" + std::to_string(seq), "environment", payload, hash), "bind");
      check(stmt->run(), "insert");
    }
    check(connection.execute("COMMIT"), "commit");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainPreparedInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalAppend(benchmark::State& state) {
  auto& connection = writer_connection();
  const std::string session = "journal-" + std::string("0");
  make_session(connection, session);
  db::Transaction tx(connection);
  static std::int64_t n = 0;
  for (auto _ : state) {
    check(connection.execute("BEGIN IMMEDIATE"), "begin");
    for (int i = 0; i < kBatch; ++i) {
      check(journal::journal_append_event(tx, session, "env-" + std::to_string(++n), "environment", event_payload()),
            "append");
    }
    check(connection.execute("COMMIT"), "commit");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// One event per storage operation through the kernel, into a session of its own.
void append_per_operation(benchmark::State& state, const std::string& session, std::string_view kind,
                          const std::string& payload) {
  static const db::DbHandle handle = [] {
    auto opened = db::open_database(bench_folder() / "kernel.sqlite");
    if (!opened) std::abort();
    return *opened;
  }();
  {
    if (!db::db_write(handle, "bench.session", session, [&](db::Transaction& tx) -> std::expected<void, std::string> {
          make_session(tx.connection(), session);
          return {};
        })) {
      std::abort();
    }
  }
  static std::int64_t n = 0;
  for (auto _ : state) {
    auto seq = journal::journal_operation(handle, journal::op::feedback, session, [&](db::Transaction& tx) {
      return journal::journal_append_event(tx, session, "env-" + std::to_string(++n), kind, payload);
    });
    check(seq, "append");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JournalAppendPerOperation(benchmark::State& state) {
  append_per_operation(state, "kernel", "environment", event_payload());
}
BENCHMARK(BM_JournalAppendPerOperation)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tool's start record, as the operation that marks a call started writes it
// alone before the tool runs; the search mirror leaves such rows out.
void BM_JournalToolStartPerOperation(benchmark::State& state) {
  append_per_operation(state, "kernel-starts", "tool_start",
                       R"({"callId":"call_1","description":"Read a file of the workspace.","name":"read_file",)"
                       R"("parentId":"call_1"})");
}
BENCHMARK(BM_JournalToolStartPerOperation)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
