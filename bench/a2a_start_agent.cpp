// Starting a remote agent against the loopback fake beside a bare libcurl
// GET of the same card: the start's own cost (headers, parsing and checking
// the card, the runtime's maps) over the exchange itself, for a small card
// and one of twenty described skills (about 3 KB). The goal is a ratio of at
// most 1.3. The same GET through the shared engine tells the engine's share;
// the last benchmark times the card's reading and checks alone, in process:
// the rest of what the start adds to the exchange. The bare GET sends no
// traceparent, which every start must: curl writes each custom header line
// through its own printf, some thousands of instructions for that line.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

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

// One interface, a few capabilities and `skill_count` described skills.
std::string card_body(const FakeProviderServer& server, int skill_count) {
  nlohmann::json skills = nlohmann::json::array();
  for (int i = 0; i < skill_count; ++i)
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

// Serves the card of /card/N, N skills.
FakeProviderServer& card_server() {
  static FakeProviderServer server;
  static const bool ready = [] {
    server.set_responder([](const auto& request) {
      return ScriptedResponse::json(200, card_body(server, std::stoi(request.path.substr(6))));
    });
    return true;
  }();
  (void)ready;
  return server;
}

std::string card_url(const benchmark::State& state) {
  return card_server().url("/card/" + std::to_string(state.range(0)));
}

void BM_A2aStartAgent(benchmark::State& state) {
  a2a::A2aRuntime runtime;
  a2a::A2aAgentRecord agent;
  agent.id = "a2a-bench";
  agent.name = "peer";
  agent.card_url = card_url(state);
  agent.resolved_headers = {{"X-Key", "k-7Qz"}};
  for (auto _ : state) {
    auto status = runtime.start_agent(agent);
    bench::check(status, "start_agent");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_A2aStartAgent)->Arg(3)->Arg(20)->UseRealTime();

void BM_EngineCardGet(benchmark::State& state) {
  for (auto _ : state) {
    net::HttpRequest request;
    request.url = card_url(state);
    request.headers = {{"X-Key", "k-7Qz"}, {"Accept", "application/json"}};
    auto response = net::send_http_request(std::move(request), 16u * 1024 * 1024 + 1);
    bench::check(response, "GET");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_EngineCardGet)->Arg(3)->Arg(20)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The program's own libcurl handle, kept between requests; the second form
// also reads the card into JSON, as any client of a card must.
template <bool parse>
void bare_card_get(benchmark::State& state) {
  const std::string url = card_url(state);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* header : {"X-Key: k-7Qz", "A2A-Version: 1.0", "Accept: application/json"})
    headers = curl_slist_append(headers, header);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("GET failed");
    if constexpr (parse) {
      auto card = nlohmann::json::parse(body);
      benchmark::DoNotOptimize(card);
    }
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_BareCardGet(benchmark::State& state) { bare_card_get<false>(state); }
BENCHMARK(BM_BareCardGet)->Arg(3)->Arg(20)->UseRealTime();

void BM_BareCardGetAndParse(benchmark::State& state) { bare_card_get<true>(state); }
BENCHMARK(BM_BareCardGetAndParse)->Arg(3)->Arg(20)->UseRealTime();

// What the start adds on the calling thread: reading the members of the card
// it checks, checking its security schemes and summarising it.
void BM_CardReadAndCheck(benchmark::State& state) {
  const std::string body = card_body(card_server(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto card = a2a::read_agent_card(body);
    if (!card) bench::fail("read_agent_card");
    bench::check(a2a::check_security_schemes(*card, {{"X-Key", "k-7Qz"}}), "check_security_schemes");
    auto summary = a2a::validate_agent_card("a2a-bench", "peer", *card);
    bench::check(summary, "validate_agent_card");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_CardReadAndCheck)->Arg(3)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
