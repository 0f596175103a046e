// Starting a remote agent against the loopback fake beside a bare GET of the
// same card: the start's own cost (headers, the card checks, the runtime's
// maps) over the exchange itself. The goal is a ratio of at most 1.3.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "a2a/a2a.hpp"
#include "net/send_http_request.hpp"
#include "support/fake_provider/fake_provider_server.hpp"

#include "bench_check.hpp"

namespace {

using namespace morvane;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;

// A card of the usual size: one interface, a few capabilities, twenty skills.
std::string card_body(const FakeProviderServer& server) {
  nlohmann::json skills = nlohmann::json::array();
  for (int i = 0; i < 20; ++i)
    skills.push_back({{"id", "skill-" + std::to_string(i)}, {"name", "Skill " + std::to_string(i)},
                      {"description", "Does one thing well"}, {"tags", nlohmann::json::array({"a", "b"})}});
  return nlohmann::json{
      {"name", "Peer"},
      {"description", "A peer agent"},
      {"supportedInterfaces",
       nlohmann::json::array({{{"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}, {"url", server.url("/rpc")}}})},
      {"capabilities", {{"streaming", true}, {"pushNotifications", false}}},
      {"skills", skills}}
      .dump();
}

FakeProviderServer& card_server() {
  static FakeProviderServer server;
  static const bool ready = [] {
    const std::string body = card_body(server);
    server.set_responder([body](const auto&) { return ScriptedResponse::json(200, body); });
    return true;
  }();
  (void)ready;
  return server;
}

void BM_A2aStartAgent(benchmark::State& state) {
  auto& server = card_server();
  a2a::A2aRuntime runtime;
  a2a::A2aAgentRecord agent;
  agent.id = "a2a-bench";
  agent.name = "peer";
  agent.card_url = server.url("/card");
  agent.resolved_headers = {{"X-Key", "k-7Qz"}};
  for (auto _ : state) {
    auto status = runtime.start_agent(agent);
    bench::check(status, "start_agent");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_A2aStartAgent)->UseRealTime();

void BM_BareCardGet(benchmark::State& state) {
  auto& server = card_server();
  for (auto _ : state) {
    net::HttpRequest request;
    request.url = server.url("/card");
    request.headers = {{"X-Key", "k-7Qz"}, {"Accept", "application/json"}};
    auto response = net::send_http_request(std::move(request), 16u * 1024 * 1024 + 1);
    bench::check(response, "GET");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BareCardGet)->UseRealTime();


}  // namespace

BENCHMARK_MAIN();
