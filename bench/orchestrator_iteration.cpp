// An inner figure: one call of `run_orchestrator_iteration` in this process,
// with the real model turn against the fake provider, which answers at once.
// It leaves out the chat driver, the commands, the events and the shell
// (bench_headless_agent_loop times those through the program). The timed
// figure is the whole call; the time of the same request sent again straight
// to the fake (client, loopback and the fake itself) is reported beside it.
// The conversation's journal holds 100, 1,000 or 10,000 events, or 1,000 or
// 20,000 resolved tool calls, before the first iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/conversation_lifecycle.hpp"
#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/open_database.hpp"
#include "journal/journal.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "orchestrator/turn/model_turn.hpp"
#include "model/service/model_service.hpp"
#include "net/send_http_request.hpp"
#include "settings/settings_snapshot.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/file_tools.hpp"
#include "tools/system_tools.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "journal_filler.hpp"

namespace {

using namespace morvane;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

using morvane::bench::fail;

std::string answer_body() { return morvane::testing::responses_reply("Done.").dump(); }

// A model of no known size, given a context that holds the longest history
// here, so that no turn has to compact it.
constexpr std::string_view roomy_context = R"({"countInputTokens":false,"contextBudget":{"contextTokens":2000000}})";
// 1,000 calls reach 80 % of this context's input; about 500 fit in the tail.
constexpr std::string_view tight_context = R"({"countInputTokens":false,"contextBudget":{"contextTokens":85000}})";

// One conversation "c" with a user message and a running run, its journal
// filled to `events` events, then given `calls` resolved tool calls; with
// `compacted`, an epoch opens after the calls and 100 events follow it.
struct LoopFixture {
  explicit LoopFixture(std::int64_t events, std::int64_t calls = 0, bool compacted = false,
                       std::string_view config = roomy_context)
      : config_json(config) {
    folder = bench::bench_folder("loop") /
             (std::to_string(events) + "-" + std::to_string(calls) + (compacted ? "-compacted" : ""));
    std::filesystem::create_directories(folder);
    auto opened = db::open_database(folder / "loop.sqlite");
    if (!opened) fail("open: " + opened.error());
    handle.emplace(*opened);
    auto built = model::model_service_new();
    if (!built) fail("model service: " + built.error());
    service.emplace(std::move(*built));

    write("bench.setup", [&](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto made = chat::insert_conversation(tx, "c", "Bench", "2026-01-01T00:00:00Z", false); !made) return made;
      chat::NewChatMessage message{"user", "Please go on.", "2026-01-01T00:00:01Z", {}, "m1", std::nullopt};
      if (auto added = chat::insert_chat_message(tx, "c", {message}, [](std::string_view) { return std::string("x"); });
          !added)
        return added;
      auto run = tx.connection().execute(
          "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) "
          "VALUES ('run-1', 'c', 'm1', 'running', '2026-01-01T00:00:00Z')");
      if (!run) return std::unexpected(run.error().message);
      return {};
    });

    // The first iteration makes the conversation's journal session.
    iterate();
    if (auto filled = bench::append_filler_events(*handle, "c", count_events(), events); !filled)
      fail("bench.fill: " + filled.error());
    if (auto filled = bench::append_filler_calls(*handle, "c", "run-0", calls); !filled)
      fail("bench.fill.calls: " + filled.error());
    if (!compacted) {
      checkpoint();
      return;
    }
    write("bench.compact", [](db::Transaction& tx) -> std::expected<void, std::string> {
      auto session = journal::journal_load_session(tx, "c");
      if (!session) return std::unexpected(session.error());
      auto last = journal::journal_last_seq(tx, "c");
      if (!last) return std::unexpected(last.error());
      journal::JournalSession next = std::move(**session);
      const std::int64_t previous = next.epoch;
      next.checkpoint = "The user asked for a long series of file reads; each returned \"a\".";
      next.pinned_request.reset();
      next.epoch = previous + 1;
      next.retained_seq = *last + 1;
      return journal::journal_open_epoch(tx, "c", next, "budget", previous);
    });
    const std::int64_t at = count_events();
    if (auto filled = bench::append_filler_events(*handle, "c", at, at + 100); !filled)
      fail("bench.fill.epoch: " + filled.error());
    checkpoint();
  }

  // The fill leaves tens of MB in the write-ahead log, which a process that
  // wrote them turn by turn would have checkpointed long before; left there,
  // one measured iteration would carry the checkpoint of the whole fill.
  void checkpoint() {
    auto connection = db::Connection::open(folder / "loop.sqlite");
    if (!connection) fail("checkpoint.open: " + connection.error().message);
    if (auto done = connection->execute("PRAGMA wal_checkpoint(TRUNCATE)"); !done)
      fail("checkpoint: " + done.error().message);
  }

  ~LoopFixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  template <class F>
  void write(const char* op, F&& body) {
    auto done = db::db_write(*handle, op, "c", std::forward<F>(body));
    if (!done) fail(std::string(op) + ": " + done.error());
  }

  std::int64_t count_events() {
    auto n = db::db_read(*handle, "bench.count", "c", [](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto value = tx.query_int64("SELECT COUNT(*) FROM agent_events WHERE session_id = 'c'");
      if (!value) return std::unexpected(value.error().message);
      return *value;
    });
    if (!n) fail("count: " + n.error());
    return *n;
  }

  std::shared_ptr<settings::SettingsSnapshot> settings() {
    auto snapshot = std::make_shared<settings::SettingsSnapshot>(settings::default_settings_snapshot());
    settings::ModelEndpointRecord record;
    record.id = "endpoint-1";
    record.name = "Fake";
    record.provider = "openai";
    record.protocol = "openai_responses";
    record.base_url = server.url("/v1");
    record.model = "bench-model";
    record.auth_kind = "api_key";
    record.config_json = config_json;
    record.api_key = server.api_key();
    record.api_key_configured = true;
    snapshot->model_endpoints.push_back(record);
    return snapshot;
  }

  // The run as a chat driver lends it to one iteration.
  orchestrator::OrchestratorRun make_run() {
    orchestrator::OrchestratorRun run;
    run.run_id = "run-1";
    run.conversation_id = "c";
    run.mode = orchestrator::RunMode::Chat;
    tools::CapabilityCatalog catalog;
    catalog.chat_tools = tools::define_capabilities_search_tool();
    catalog.chat_tools.push_back(tools::define_invoke_tool());
    for (auto& tool : tools::define_file_tools()) catalog.chat_tools.push_back(std::move(tool));
    run.catalog = std::move(catalog);
    run.run_config.streaming_enabled = false;
    chat::ChatContextInputs inputs;
    records::MessageRecord message;
    message.id = "m1";
    message.role = "user";
    message.kind = "message";
    message.content = "Please go on.";
    inputs.messages.push_back(message);
    run.history = inputs.messages;
    run.context_inputs = std::move(inputs);
    run.settings_snapshot = snapshot;
    run.model_runtime.service = *service;
    run.model_runtime.endpoint = model::ModelEndpointSnapshot{};
    run.journal_db = *handle;
    run.request_model_action = orchestrator::request_model_action;
    return run;
  }

  void iterate() {
    server.enqueue(ScriptedResponse::json(200, answer_body()));
    auto run = make_run();
    auto step = orchestrator::run_orchestrator_iteration(run);
    if (!step) fail("iteration: " + step.error());
  }

  // What the turns before this one would have left in the process: the
  // epoch's events read and checked, their request texts written, the task
  // and the progress caught up.
  void warm() {
    auto run = make_run();
    const journal::JournalRun journal = orchestrator::journal_run_of(run);
    auto session = journal::journal_instructions(*handle, "c");
    if (!session || !*session) fail("warm.session");
    auto read = journal::journal_prepared_events(*handle, "c", (**session).retained_seq);
    if (!read) fail("warm.events: " + read.error());
    auto state = db::db_read(*handle, "bench.session", "c",
                             [](db::Transaction& tx) { return journal::journal_load_session(tx, "c"); });
    if (!state || !*state) fail("warm.state");
    if (auto built = journal::journal_epoch_provider_request(*handle, "c", *snapshot, **state, read->events); !built)
      fail("warm.request: " + built.error());
    if (auto task = journal::journal_task(*handle, "c"); !task) fail("warm.task: " + task.error());
    if (auto progress = journal::journal_progress(journal); !progress) fail("warm.progress: " + progress.error());
  }

  // A model request of this iteration, counted from the last, to be sent
  // again straight to the fake.
  net::HttpRequest last_request(std::size_t from_end = 0) {
    const auto requests = server.requests();
    const auto& last = requests[requests.size() - 1 - from_end];
    net::HttpRequest request;
    request.method = "POST";
    request.url = server.url(last.path);
    for (const auto& [name, value] : last.headers)
      if (name == "authorization" || name == "Authorization" || name == "content-type" || name == "Content-Type")
        request.headers.push_back({name, value});
    request.body = last.body;
    return request;
  }

  void replay(net::HttpRequest request) {
    auto response = net::send_http_request(std::move(request), 1 << 24);
    if (!response || response->status != 200) fail("replay failed");
  }

  std::string config_json;
  std::filesystem::path folder;
  FakeProviderServer server;
  std::optional<db::DbHandle> handle;
  std::optional<model::ModelService> service;
  std::shared_ptr<settings::SettingsSnapshot> snapshot = settings();
};

// One iteration and the same request sent again straight to the fake: the
// seconds of each.
struct Timed {
  double loop = 0;
  double alone = 0;
};

Timed timed_iteration(LoopFixture& fixture) {
  fixture.server.enqueue(ScriptedResponse::json(200, answer_body()));
  auto run = fixture.make_run();
  const auto started = Clock::now();
  auto step = orchestrator::run_orchestrator_iteration(run);
  const auto iterated = Clock::now();
  if (!step) fail("iteration: " + step.error());
  auto request = fixture.last_request();
  fixture.server.enqueue(ScriptedResponse::json(200, answer_body()));
  const auto resent = Clock::now();
  fixture.replay(std::move(request));
  const auto replayed = Clock::now();
  return {std::chrono::duration<double>(iterated - started).count(),
          std::chrono::duration<double>(replayed - resent).count()};
}

void measure_iterations(benchmark::State& state, LoopFixture& fixture) {
  // The first iteration of the process also reads and checks every event
  // the fill left: counted apart, as what a restart costs once.
  const Timed first = timed_iteration(fixture);
  double whole = 0, fake = 0;
  for (auto _ : state) {
    const Timed timed = timed_iteration(fixture);
    whole += timed.loop;
    fake += timed.alone;
    state.SetIterationTime(timed.loop);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fake_ms"] = fake / n * 1e3;
  state.counters["less_fake_ms"] = (whole - fake) / n * 1e3;
  state.counters["first_ms"] = first.loop * 1e3;
  state.counters["events_at_end"] = static_cast<double>(fixture.count_events());
  state.counters["request_kb"] = static_cast<double>(fixture.server.requests().back().body.size()) / 1024.0;
}
void BM_OrchestratorIteration(benchmark::State& state) {
  LoopFixture fixture(state.range(0));
  measure_iterations(state, fixture);
}

void BM_OrchestratorIterationAfterCalls(benchmark::State& state) {
  LoopFixture fixture(0, state.range(0));
  measure_iterations(state, fixture);
}

// Warmed as a process that ran the turns before the compaction would be, so
// that the figure is what the calls before the epoch still cost a turn.
void BM_OrchestratorIterationAfterCompaction(benchmark::State& state) {
  LoopFixture fixture(0, state.range(0), true);
  fixture.warm();
  measure_iterations(state, fixture);
}

// Each iteration compacts a fresh journal of `calls` calls, as a running
// process meets it: a plain turn just short of the limit runs first, then the
// last calls come in and the measured turn asks the model for the checkpoint,
// then for the turn. Both requests are sent to the fake again and their time
// taken off. The plain turns this is held against leave out their first
// iteration too, which pays for what a process does once. Without the plain
// turn first, the figure is that of a process whose first turn for the
// conversation compacts: it also prepares what the turn and the compaction
// need for the first time.
void compaction_turn(benchmark::State& state, bool plain_turn_first) {
  // With 900 calls the turn still fits; with 950 it compacts.
  constexpr std::int64_t calls_after_last_turn = 100;
  const std::int64_t calls = state.range(0);
  double whole = 0, fake = 0;
  double request_kb = 0;
  for (auto _ : state) {
    LoopFixture fixture(0, plain_turn_first ? calls - calls_after_last_turn : calls, false, tight_context);
    if (plain_turn_first) {
      const std::size_t before_plain = fixture.server.requests().size();
      fixture.iterate();
      if (fixture.server.requests().size() != before_plain + 1) fail("the turn before compacted");
      if (auto filled = bench::append_filler_calls(*fixture.handle, "c", "run-0", calls_after_last_turn,
                                                   calls - calls_after_last_turn);
          !filled)
        fail("bench.fill.calls: " + filled.error());
      fixture.checkpoint();
    }
    fixture.warm();
    fixture.server.enqueue(
        ScriptedResponse::json(200, morvane::testing::responses_reply("Files were read; each held a.").dump()));
    fixture.server.enqueue(ScriptedResponse::json(200, answer_body()));
    auto run = fixture.make_run();
    const std::size_t asked = fixture.server.requests().size();
    const auto started = Clock::now();
    auto step = orchestrator::run_orchestrator_iteration(run);
    const auto iterated = Clock::now();
    if (!step) fail("iteration: " + step.error());
    if (fixture.server.requests().size() != asked + 2) fail("the iteration did not compact");
    auto checkpoint_request = fixture.last_request(1);
    auto turn_request = fixture.last_request();
    request_kb = static_cast<double>(turn_request.body.size()) / 1024.0;
    fixture.server.enqueue(ScriptedResponse::json(200, answer_body()));
    fixture.server.enqueue(ScriptedResponse::json(200, answer_body()));
    const auto resent = Clock::now();
    fixture.replay(std::move(checkpoint_request));
    fixture.replay(std::move(turn_request));
    const auto replayed = Clock::now();
    const double loop = std::chrono::duration<double>(iterated - started).count();
    const double alone = std::chrono::duration<double>(replayed - resent).count();
    whole += loop;
    fake += alone;
    state.SetIterationTime(loop);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fake_ms"] = fake / n * 1e3;
  state.counters["less_fake_ms"] = (whole - fake) / n * 1e3;
  state.counters["request_kb"] = request_kb;
}

void BM_OrchestratorIterationCompactionTurn(benchmark::State& state) { compaction_turn(state, true); }
void BM_OrchestratorIterationFirstTurnCompacts(benchmark::State& state) { compaction_turn(state, false); }

// A fixed count of iterations keeps the history near its starting size.
BENCHMARK(BM_OrchestratorIteration)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrchestratorIterationAfterCalls)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrchestratorIterationAfterCompaction)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrchestratorIterationCompactionTurn)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrchestratorIterationFirstTurnCompacts)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
