// The "echo" call through `McpRuntime::call_tool` (queue, actor thread, reply
// channel) against the same call written and read by a bare line client over
// the pipes of a second server process. The gap is the runtime's own cost;
// it should stay within 1.5 times the bare exchange. Timed against the scripted
// fake and against the real server-everything from tests/support/mcp-peers.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "mcp/mcp.hpp"
#include "platform/memory_credential_store.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

// The directory macros must expand to string literals, since they are joined to the path that
// follows at compile time.
const std::string kFakeDir = MORVANE_BINARY_DIR "/tests/support";
const std::string kEverything =
    MORVANE_SOURCE_DIR "/tests/support/mcp-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A server as an argument vector; the first entry is an absolute program path.
struct Peer {
  // `start` splits the first entry into a directory, which becomes PATH, and a bare command name;
  // `bare_line_client` hands the whole vector to execv, which searches no PATH. That is why the
  // first entry has to be absolute.
  std::vector<std::string> argv;
};

const Peer kFake{{kFakeDir + "/fake-mcp-stdio"}};
const Peer kServerEverything{{"/usr/bin/node", kEverything, "stdio"}};

// Tests each absolute entry for read access, so for the real server both the node binary and its
// script are covered, while a plain word such as "stdio" is passed over. SkipWithError does not
// leave the benchmark function, so a caller has to return on false before it starts anything.
bool installed(const Peer& peer, benchmark::State& state) {
  for (const auto& part : peer.argv)
    if (part.starts_with("/") && ::access(part.c_str(), R_OK) != 0) {
      state.SkipWithError("the MCP peers are not installed: run scripts/install-deps");
      return false;
    }
  return true;
}

// The record stays beside its runtime because each call names the server by the id and name it was
// started with.
struct Running {
  std::shared_ptr<mcp::McpRuntime> runtime;
  mcp::McpServerRecord server;
};

// Brings one peer up through the runtime and returns only once `start_server` has reported
// success. The name gives each peer its own folder, database and id, so the fake and the real
// server can run in the same process.
Running start(const Peer& peer, const std::string& name) {
  const auto folder = bench::bench_folder("mcp_call_tool") / name;
  std::filesystem::create_directories(folder);
  auto db = db::open_database(folder / "bench.sqlite");
  bench::check(db, "open database");
  auto runtime = std::make_shared<mcp::McpRuntime>(
      *db, secrets::SecretStore(*db, platform::make_memory_credential_store()), folder);
  mcp::McpServerRecord server;
  server.id = "mcp-" + name;
  server.name = name;
  server.transport = "stdio";
  server.stdio_launch_mode = "command";
  // The absolute path is taken apart here: "/usr/bin/node" gives the command "node" and a PATH of
  // "/usr/bin".
  const std::filesystem::path program = peer.argv[0];
  server.command = program.filename().string();
  // What follows the program becomes the arguments; for the fake, whose vector has one entry, that
  // is an empty list.
  server.args.assign(peer.argv.begin() + 1, peer.argv.end());
  server.variables = {{"PATH", program.parent_path().string(), false, true}};
  // The output allowance counts over the process life; this one runs long.
  server.sandbox.process.max_stdout_bytes = UINT64_MAX;
  bench::check(runtime->start_server(server), "start server");
  return Running{runtime, server};
}

void through_runtime(benchmark::State& state, const Running& running) {
  const auto& [runtime, server] = running;
  // The view and the arguments are built before the loop, so the timed part holds the call and its
  // check, not their construction.
  const tools::McpServerRecord view{server.id, server.name, true};
  const nlohmann::json arguments{{"message", "hi"}};
  for (auto _ : state) {
    auto result = runtime->call_tool(view, "echo", arguments, morvane::async::CancellationToken());
    bench::check(result, "call_tool");
    benchmark::DoNotOptimize(result);
  }
}

void BM_McpCallToolThroughRuntime(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count. The
  // static keeps one server across those calls, so its start is neither repeated nor timed.
  static const Running running = start(kFake, "fake");
  through_runtime(state, running);
}
BENCHMARK(BM_McpCallToolThroughRuntime)->Unit(benchmark::kMicrosecond);

void BM_McpCallToolThroughRuntimeEverything(benchmark::State& state) {
  if (!installed(kServerEverything, state)) return;
  // Initialised only when control gets here, so a missing peer is reported as skipped and no start
  // is tried.
  static const Running running = start(kServerEverything, "everything");
  through_runtime(state, running);
}
BENCHMARK(BM_McpCallToolThroughRuntimeEverything)->Unit(benchmark::kMicrosecond);

// The bare client: one request line out, reply lines in until the id matches.
void bare_line_client(benchmark::State& state, const Peer& peer) {
  // `in` feeds the child's stdin and `out` carries its stdout; index 0 is the read end of each.
  // The parent therefore keeps in[1] and out[0].
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) bench::fail("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // execv wants a null-terminated array of mutable pointers. They point into the peer's own
    // strings, which stay alive in the child until the program image is replaced.
    std::vector<char*> argv;
    for (const auto& part : peer.argv) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The stream takes over out[0], so the fclose at the end closes the descriptor too.
  FILE* reader = ::fdopen(out[0], "r");
  std::uint64_t id = 0;
  // getline allocates this buffer and grows it as replies need; it is reused for every exchange
  // and freed once at the end.
  char* line = nullptr;
  std::size_t capacity = 0;
  // Sends one request and blocks until its own reply arrives. The id is raised before use, so
  // "initialize" goes out as 1 and the first tool call as 2.
  auto exchange = [&](const std::string& method, const nlohmann::json& params) {
    const std::string request = mcp::mcp_request_line(++id, method, params) + "\n";
    // A short write counts as a failure, since the server would be left waiting for the rest of
    // the line.
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) bench::fail("write");
    while (::getline(&line, &capacity, reader) > 0) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value, fails the
      // object test and is skipped.
      auto reply = nlohmann::json::parse(line, nullptr, false);
      // A message without an id, such as a notification, reads as 0 and cannot match, because the
      // ids start at 1.
      if (reply.is_object() && reply.value("id", 0ull) == id) return reply;
    }
    bench::fail("server closed stdout");
  };
  exchange("initialize", mcp::mcp_initialize_params());
  // A notification gets no reply, so it is written directly; sent through `exchange` it would wait
  // for an answer that does not come.
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n";
  if (::write(in[1], initialized.data(), initialized.size()) < 0) bench::fail("write");
  const nlohmann::json params{{"arguments", {{"message", "hi"}}}, {"name", "echo"}};
  for (auto _ : state) {
    auto reply = exchange("tools/call", params);
    benchmark::DoNotOptimize(reply);
  }
  ::close(in[1]);
  ::fclose(reader);
  std::free(line);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

void BM_McpCallToolBareLineClient(benchmark::State& state) { bare_line_client(state, kFake); }
BENCHMARK(BM_McpCallToolBareLineClient)->Unit(benchmark::kMicrosecond);

void BM_McpCallToolBareLineClientEverything(benchmark::State& state) {
  if (installed(kServerEverything, state)) bare_line_client(state, kServerEverything);
}
BENCHMARK(BM_McpCallToolBareLineClientEverything)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
