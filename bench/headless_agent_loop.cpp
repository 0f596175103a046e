// An agent-loop iteration as a person waits for it: from `send_message` on
// the program's standard input under --headless to the run's "completed"
// progress event, over a fake provider that answers at once. Each message
// gets one `read_file` call, then an answer. The conversation's journal holds
// 10, 100 or 1,000 events first, or 20,000 resolved tool calls, whose turns
// are timed beside those of a fresh conversation in the same program.
// At 100 events it also runs with 30 local skills, which each turn lists.
// Besides the median time, each reports the program's CPU time, the bytes it
// wrote per iteration (almost all of them write-ahead log frames) and its
// read and write calls, and the commits and pages those frames hold.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/fake_endpoint.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"
#include "journal_filler.hpp"
#include "wal_frames.hpp"

namespace {

using nlohmann::json;
using morvane::bench::fail;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

const json kPlainRun = {{"streamingEnabled", false}};

// Only the size of a request is read back here. A long history's request runs
// to megabytes, and a fake keeping each one would fault in fresh pages for it
// before it answers.
const FakeProviderServer::Options kLoopServer{.kept_body_bytes = 64 * 1024};

// What the kernel has counted for the program so far: CPU seconds of all its
// threads, bytes handed to write calls, and its read and write calls.
struct ProcessCost {
  double cpu_seconds = 0;
  double written_bytes = 0;
  double read_calls = 0;
  double write_calls = 0;
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime are
  // the 14th and 15th of the line.
  const auto close = text.rfind(')');
  if (close == std::string::npos) fail("no stat for the program");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n >= 14) ticks += std::stod(field);
  cost.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string name; io >> name;) {
    double value = 0;
    io >> value;
    if (name == "wchar:") cost.written_bytes = value;
    if (name == "syscr:") cost.read_calls = value;
    if (name == "syscw:") cost.write_calls = value;
  }
  return cost;
}

class LoopProgram {
 public:
  // Each program saves the endpoint on `server` again: its key lives in
  // the process's own credential store. `revision` is the settings'.
  LoopProgram(const std::filesystem::path& home, FakeProviderServer& server, std::uint64_t& revision)
      : server_(server), program_(home) {
    program_.value("start_application_services");
    // A model of no known size with a context that holds the longest
    // history here, so that no turn compacts it.
    const json endpoint = morvane::app::testing::fake_endpoint(
        server_, "bench-model", R"({"countInputTokens":false,"contextBudget":{"contextTokens":2000000}})");
    const json saved = program_.value("save_model_settings", {{"input",
                                                               {{"expectedRevision", revision},
                                                                {"modelEndpoints", json::array({endpoint})},
                                                                {"activeModelEndpointId", "ep-1"}}}});
    revision = saved.contains("revision") ? saved["revision"].get<std::uint64_t>() : revision + 1;
    file_ = data_folder(home) / "files" / "a.txt";
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << "a";
  }

  // `count` local skills, each a SKILL.md of about 3 KB and five scripts.
  static void add_skills(const std::filesystem::path& home, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      const auto folder = data_folder(home) / "files" / "skills" / ("skill-" + std::to_string(i));
      std::filesystem::create_directories(folder / "scripts");
      std::ofstream(folder / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: Does task " << i
                                         << " of the benchmark's set\n---\n"
                                         << std::string(3000, 'b') << "\n";
      for (int file = 0; file < 5; ++file)
        std::ofstream(folder / "scripts" / ("s" + std::to_string(file) + ".py")) << "print(1)\n";
    }
  }

  static std::filesystem::path data_folder(const std::filesystem::path& home) { return home / "com.morvane.desktop"; }
  static std::filesystem::path wal_file(const std::filesystem::path& home) {
    return data_folder(home) / (std::string(morvane::app::kDatabaseFileName) + "-wal");
  }

  std::string new_conversation() { return program_.value("create_conversation")["conversation"]["id"]; }

  // One message: a read_file call, then the answer. Seconds from the send
  // to "completed".
  double iterate(const std::string& conversation) {
    const std::string call_id = "call_" + std::to_string(++calls_);
    server_.enqueue(ScriptedResponse::json(
        200, morvane::testing::responses_reply(
                 std::nullopt, {morvane::testing::invoke_tool_call(call_id, "internal.files.read_file",
                                                                   {{"path", file_.string()}})})
                 .dump()));
    server_.enqueue(ScriptedResponse::json(200, morvane::testing::responses_reply("Done.").dump()));
    const std::size_t asked = server_.request_count();
    const auto sent = Clock::now();
    program_.value("send_message", {{"conversationId", conversation}, {"content", "Go on"}, {"runConfig", kPlainRun}});
    const json end = program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    if (end["status"] != "completed") fail("run ended " + end.dump() + ": " + program_.errors());
    if (server_.request_count() != asked + 2) fail("the run did not call the tool then answer");
    return seconds;
  }

  ProcessCost cost() const { return process_cost(program_.pid()); }

  // Diagnostic lines grow with the request: the program writes them before
  // it goes on. They come on a pipe of their own, so what is still on its
  // way is read first.
  double error_kb() {
    program_.pump_until([] { return false; }, std::chrono::milliseconds(200));
    return static_cast<double>(program_.error_bytes()) / 1024.0;
  }

  // The size of the last model request: past some MB, sending it and the
  // fake's reading it weigh in the figure.
  double last_request_kb() const { return static_cast<double>(server_.requests().back().body_size) / 1024.0; }

 private:
  FakeProviderServer& server_;
  HeadlessProgram program_;
  std::filesystem::path file_;
  int calls_ = 0;
};

// Fills the conversation's journal while the program is not running, and
// checkpoints the log as a process that wrote it turn by turn would have.
void fill_journal(const std::filesystem::path& home, const std::string& conversation, std::int64_t events,
                  std::int64_t calls) {
  auto handle = morvane::db::open_database(LoopProgram::data_folder(home) / morvane::app::kDatabaseFileName);
  if (!handle) fail("open: " + handle.error());
  if (auto filled = morvane::bench::append_filler_events(*handle, conversation, 0, events); !filled)
    fail("fill: " + filled.error());
  if (auto filled = morvane::bench::append_filler_calls(*handle, conversation, "run-0", calls); !filled)
    fail("fill.calls: " + filled.error());
  if (auto closed = morvane::db::shutdown_storage(*handle); !closed) fail("close: " + closed.error());
}

// A conversation whose journal holds `events` events and `calls` calls,
// made by a first program; returns its id.
std::string prepared_conversation(const std::filesystem::path& home, FakeProviderServer& server,
                                  std::uint64_t& revision, std::int64_t events, std::int64_t calls) {
  std::string conversation;
  {
    LoopProgram program(home, server, revision);
    conversation = program.new_conversation();
    // The first message makes the conversation's journal session.
    program.iterate(conversation);
  }
  fill_journal(home, conversation, events, calls);
  return conversation;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(benchmark::State& state, const std::vector<double>& times, const ProcessCost& before,
            const ProcessCost& after, const morvane::bench::WalFrames::Added& logged) {
  const double n = static_cast<double>(times.size());
  state.counters["median_ms"] = median(times) * 1e3;
  state.counters["cpu_ms"] = (after.cpu_seconds - before.cpu_seconds) / n * 1e3;
  state.counters["written_kb"] = (after.written_bytes - before.written_bytes) / n / 1024.0;
  state.counters["read_calls"] = (after.read_calls - before.read_calls) / n;
  state.counters["write_calls"] = (after.write_calls - before.write_calls) / n;
  state.counters["commits"] = static_cast<double>(logged.commits) / n;
  state.counters["wal_pages"] = static_cast<double>(logged.pages) / n;
}

void run_loop(benchmark::State& state, std::int64_t events, std::int64_t skills) {
  const auto home = morvane::bench::bench_folder("headless-loop") /
                    ("events-" + std::to_string(events) + "-skills-" + std::to_string(skills));
  std::filesystem::create_directories(home);
  FakeProviderServer server(kLoopServer);
  std::uint64_t revision = 0;
  const std::string conversation = prepared_conversation(home, server, revision, events, 0);
  LoopProgram::add_skills(home, skills);
  {
    LoopProgram program(home, server, revision);
    // The first message of a process reads and checks the whole journal:
    // what a restart costs once, left out.
    program.iterate(conversation);
    std::vector<double> times;
    morvane::bench::WalFrames wal(LoopProgram::wal_file(home));
    wal.look();
    morvane::bench::WalFrames::Added logged;
    const ProcessCost before = program.cost();
    for (auto _ : state) {
      const double seconds = program.iterate(conversation);
      times.push_back(seconds);
      state.SetIterationTime(seconds);
      const auto added = wal.look();
      logged.commits += added.commits;
      logged.pages += added.pages;
    }
    report(state, times, before, program.cost(), logged);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

void BM_HeadlessAgentLoop(benchmark::State& state) { run_loop(state, state.range(0), 0); }

// At 100 earlier events, with local skills in the data folder: each turn
// lists them.
void BM_HeadlessAgentLoopWithSkills(benchmark::State& state) { run_loop(state, 100, state.range(0)); }

// Turns of the conversation after `calls` calls alternated with turns of a
// fresh one in the same program; the timed figure is the long one's.
void BM_HeadlessAgentLoopAfterCalls(benchmark::State& state) {
  const auto home = morvane::bench::bench_folder("headless-loop") / ("calls-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(home);
  FakeProviderServer server(kLoopServer);
  std::uint64_t revision = 0;
  const std::string conversation = prepared_conversation(home, server, revision, 0, state.range(0));
  {
    LoopProgram program(home, server, revision);
    const std::string fresh = program.new_conversation();
    program.iterate(conversation);
    program.iterate(fresh);
    std::vector<double> long_times, fresh_times;
    for (auto _ : state) {
      const double seconds = program.iterate(conversation);
      long_times.push_back(seconds);
      state.SetIterationTime(seconds);
      state.PauseTiming();
      fresh_times.push_back(program.iterate(fresh));
      state.ResumeTiming();
    }
    state.counters["median_ms"] = median(long_times) * 1e3;
    state.counters["fresh_median_ms"] = median(fresh_times) * 1e3;
    state.counters["ratio_to_fresh"] = median(long_times) / median(fresh_times);
    const double logged = program.error_kb();
    program.iterate(conversation);
    state.counters["request_kb"] = program.last_request_kb();
    state.counters["log_kb"] = program.error_kb() - logged;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// A fixed count of iterations keeps the history near its starting size.
BENCHMARK(BM_HeadlessAgentLoop)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadlessAgentLoopWithSkills)->Arg(30)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadlessAgentLoopAfterCalls)->Arg(20000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
