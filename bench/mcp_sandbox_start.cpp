// From `McpRuntime::start_server` to "running" for the real server-everything
// from tests/support/mcp-peers, sandboxed as "executable" and as a plain
// "command", side by side. The sandbox (namespaces, binds, filter) should
// cost at most a quarter more than the plain start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "db/open_database.hpp"
#include "mcp/mcp.hpp"
#include "platform/memory_credential_store.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;
namespace fs = std::filesystem;

// Has to stay above `kEverything`, which is built from it: globals in one source file are
// initialised in the order they are written.
const fs::path kPrefix = MORVANE_SOURCE_DIR "/tests/support/mcp-peers/node_modules";
const fs::path kEverything = kPrefix / "@modelcontextprotocol/server-everything/dist/index.js";

// Builds the same server for either launch mode, so that the mode is what the two benchmarks
// differ in. The id and name carry the mode too.
mcp::McpServerRecord everything(const std::string& mode) {
  mcp::McpServerRecord server;
  server.id = "mcp-" + mode;
  server.name = "everything-" + mode;
  server.transport = "stdio";
  server.stdio_launch_mode = mode;
  // A "command" start gets a bare name together with the PATH set below, while the other mode gets
  // the absolute path and no PATH variable.
  server.command = mode == "command" ? "node" : "/usr/bin/node";
  server.args = {kEverything.string(), "stdio"};
  if (mode == "command") server.variables = {{"PATH", "/usr/bin", false, true}};
  // The grant covers the whole node_modules folder, not just the script, because node loads the
  // server's dependencies from there as well.
  server.sandbox.filesystem = {{kPrefix.string(), "folder", "read"}};
  return server;
}

void start_to_running(benchmark::State& state, const std::string& mode) {
  if (::access(kEverything.c_str(), R_OK) != 0) {
    state.SkipWithError("the MCP peers are not installed: run scripts/install-deps");
    return;
  }
  const auto folder = bench::bench_folder("mcp_sandbox_start") / mode;
  fs::create_directories(folder);
  auto db = db::open_database(folder / "bench.sqlite");
  bench::check(db, "open database");
  // One runtime serves all iterations, so opening the database and building the runtime stay
  // outside the timing.
  mcp::McpRuntime runtime(*db, secrets::SecretStore(*db, platform::make_memory_credential_store()), folder);
  const mcp::McpServerRecord server = everything(mode);
  for (auto _ : state) {
    auto started = runtime.start_server(server);
    bench::check(started, "start server");
    // Stopping is left out of the figure but must happen in each round, so that the next one
    // begins with the server stopped.
    state.PauseTiming();
    bench::check(runtime.stop_server(server), "stop server");
    state.ResumeTiming();
  }
}

void BM_McpStartEverythingCommand(benchmark::State& state) { start_to_running(state, "command"); }
// The fixed count keeps the library from repeating the function to find one, which would be slow
// with a process start in each iteration.
BENCHMARK(BM_McpStartEverythingCommand)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_McpStartEverythingSandboxed(benchmark::State& state) { start_to_running(state, "executable"); }
BENCHMARK(BM_McpStartEverythingSandboxed)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
