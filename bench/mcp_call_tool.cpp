// The "echo" call through `McpRuntime::call_tool` (queue, actor thread, reply
// channel) against the same call written and read by a bare line client over
// the pipes of a second server process. The gap is the runtime's own cost;
// it should stay within 1.5 times the bare exchange.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <string>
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

const std::string kFakeDir = MORVANE_BINARY_DIR "/tests/support";

struct Running {
  std::shared_ptr<mcp::McpRuntime> runtime;
  mcp::McpServerRecord server;
};

const Running& running() {
  static const Running made = [] {
    auto db = db::open_database(bench::bench_folder("mcp_call_tool") / "bench.sqlite");
    bench::check(db, "open database");
    auto runtime = std::make_shared<mcp::McpRuntime>(
        *db, secrets::SecretStore(*db, platform::make_memory_credential_store()), bench::bench_folder("mcp_call_tool"));
    mcp::McpServerRecord server;
    server.id = "mcp-bench";
    server.name = "bench";
    server.transport = "stdio";
    server.stdio_launch_mode = "command";
    server.command = "fake-mcp-stdio";
    server.variables = {{"PATH", kFakeDir, false, true}};
    // The output allowance counts over the process life; this one runs long.
    server.sandbox.process.max_stdout_bytes = UINT64_MAX;
    bench::check(runtime->start_server(server), "start server");
    return Running{runtime, server};
  }();
  return made;
}

void BM_McpCallToolThroughRuntime(benchmark::State& state) {
  const auto& [runtime, server] = running();
  const tools::McpServerRecord view{server.id, server.name, true};
  const nlohmann::json arguments{{"message", "hi"}};
  for (auto _ : state) {
    auto result = runtime->call_tool(view, "echo", arguments);
    bench::check(result, "call_tool");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_McpCallToolThroughRuntime)->Unit(benchmark::kMicrosecond);

// The bare client: one request line out, reply lines in until the id matches.
void BM_McpCallToolBareLineClient(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) bench::fail("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string program = kFakeDir + "/fake-mcp-stdio";
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* reader = ::fdopen(out[0], "r");
  std::uint64_t id = 0;
  char* line = nullptr;
  std::size_t capacity = 0;
  auto exchange = [&](const std::string& method, const nlohmann::json& params) {
    const std::string request = mcp::mcp_request_line(++id, method, params) + "\n";
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) bench::fail("write");
    while (::getline(&line, &capacity, reader) > 0) {
      auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0ull) == id) return reply;
    }
    bench::fail("server closed stdout");
  };
  exchange("initialize", mcp::mcp_initialize_params());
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
BENCHMARK(BM_McpCallToolBareLineClient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
