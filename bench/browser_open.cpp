// The browser tool's open (launch, navigation, snapshot) of a small loopback
// page, timed beside Chromium's own one-shot `--headless=new --dump-dom` of
// the same page: a cold open (the browser launched for it, stopped after)
// should stay within 1.2 times the dump, an open with the browser already
// running within 0.3 times. Compare the rows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_check.hpp"
#include "fake_provider/fake_provider_server.hpp"
#include "platform/limited_process.hpp"
#include "web/browser_commands.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;

FakeProviderServer& page_server() {
  static FakeProviderServer server;
  static const bool answering = [] {
    server.set_responder([](const morvane::testing::RecordedRequest&) {
      return ScriptedResponse::text(
          200,
          "<html><head><title>Bench</title></head><body><h1>Bench</h1><p>Some text.</p>"
          "<a href=\"/a\">a</a><button>b</button><input name=\"q\"></body></html>",
          "text/html");
    });
    return true;
  }();
  (void)answering;
  return server;
}

void command(const json& arguments) {
  auto result = morvane::web::run_browser_command(arguments);
  morvane::bench::check(result, "browser command");
}

void bench_browser_open_cold(benchmark::State& state) {
  const std::string url = page_server().url("/page");
  for (auto _ : state) {
    command({{"command", "open"}, {"url", url}});
    state.PauseTiming();
    command({{"command", "stop"}});
    state.ResumeTiming();
  }
}

void bench_browser_open_running(benchmark::State& state) {
  const std::string url = page_server().url("/page");
  command({{"command", "open"}, {"url", url}});
  for (auto _ : state) {
    command({{"command", "open"}, {"url", url}});
    state.PauseTiming();
    command({{"command", "close"}});
    state.ResumeTiming();
  }
  command({{"command", "stop"}});
}

void bench_chromium_dump_dom(benchmark::State& state) {
  const std::string chromium = morvane::platform::find_program("chromium");
  if (chromium.empty()) morvane::bench::fail("chromium is not installed");
  const std::string url = page_server().url("/page");
  std::vector<std::string> args{chromium, "--headless=new", "--dump-dom"};
  // Chromium refuses its sandbox as root, as the tool's launch finds too.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      morvane::bench::fail("chromium did not start");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) morvane::bench::fail("chromium --dump-dom failed");
  }
}

}  // namespace

BENCHMARK(bench_chromium_dump_dom)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(bench_browser_open_cold)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(bench_browser_open_running)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

int main(int argc, char** argv) {
  // Loopback pages load directly, as in a trusted environment.
  ::setenv("MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
