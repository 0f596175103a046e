// The servers of a run's catalog: `mcp_list` over 50 servers with two secret
// variables each, against the one "mcp.list" read plus the 100 bare secret
// lookups it needs. The gap is the cost of the records themselves.
#include <benchmark/benchmark.h>

#include <string>

#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "mcp/mcp.hpp"
#include "platform/memory_credential_store.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

// Two secrets per server make this 100 lookups in the bare benchmark; the file's opening figures
// depend on it.
constexpr int kServers = 50;

// Fills the database on the first call and returns the same repository afterwards, so both
// benchmarks read identical records. Each calls it ahead of its loop, which keeps the saving out
// of the timings.
const mcp::McpRepository& repository() {
  static const mcp::McpRepository repo = [] {
    auto db = db::open_database(bench::bench_folder("mcp_list") / "bench.sqlite");
    bench::check(db, "open database");
    mcp::McpRepository made{*db, secrets::SecretStore(*db, platform::make_memory_credential_store())};
    for (int i = 0; i < kServers; ++i) {
      mcp::McpServerUpsert input;
      input.name = "server-" + std::to_string(i);
      input.transport = "stdio";
      input.stdio_launch_mode = "command";
      input.command = "npx";
      input.args = {"-y", "@scope/server", "--root", "/srv/data"};
      // Server 7, for example, gets the secrets "key-7" and "token-7". MODE is a plain variable
      // with its value in the record, so the lists also hold an entry that needs no secret lookup.
      input.variables = {{"API_KEY", std::nullopt, true, std::optional<std::string>("key-" + std::to_string(i))},
                         {"TOKEN", std::nullopt, true, std::optional<std::string>("token-" + std::to_string(i))},
                         {"MODE", "fast", false, std::nullopt}};
      bench::check(mcp::mcp_save_server(made, std::move(input)), "save server");
    }
    return made;
  }();
  return repo;
}

void BM_McpList(benchmark::State& state) {
  const auto& repo = repository();
  for (auto _ : state) {
    auto servers = mcp::mcp_list(repo);
    bench::check(servers, "mcp_list");
    benchmark::DoNotOptimize(servers);
  }
}

// Does by hand the reads `mcp_list` needs: one query for the records, then one lookup per secret.
// The difference from `BM_McpList` is what assembling the result costs.
void BM_ListReadAndBareLookups(benchmark::State& state) {
  const auto& repo = repository();
  for (auto _ : state) {
    auto rows = mcp::mcp_list_records(repo.db);
    bench::check(rows, "mcp.list");
    for (const auto& row : *rows) {
      for (const auto& variable : row.variables) {
        // Passes over MODE, leaving two of the three variables of each server.
        if (!variable.secret) continue;
        // The key is made from the stored row's id, which the setup never chose itself, and the
        // variable's name.
        auto value = secrets::secret_lookup(repo.secrets, mcp::mcp_variable_secret_key(row.id, variable.name));
        bench::check(value, "secret_lookup");
        benchmark::DoNotOptimize(value);
      }
    }
  }
}

BENCHMARK(BM_McpList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListReadAndBareLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
