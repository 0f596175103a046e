// One call of a started remote agent through `A2aRuntime::call_agent` (the
// agent as its start loaded it, the message built, SendMessage posted
// through the engine, the reply checked) beside the same SendMessage posted
// by a bare libcurl client of this program, against a loopback agent that
// answers with a message at once. The goal is a ratio of at most 1.3. A
// plain POST through the shared engine is timed too: it tells the engine's
// share of the gap from the call's own.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>

#include <nlohmann/json.hpp>

#include "a2a/a2a.hpp"
#include "db/open_database.hpp"
#include "net/send_http_request.hpp"
#include "platform/memory_credential_store.hpp"
#include "support/fake_provider/fake_provider_server.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;

FakeProviderServer& agent_server() {
  static FakeProviderServer server;
  static const bool ready = [] {
    server.set_responder([](const auto& request) {
      if (request.path == "/card")
        return ScriptedResponse::json(
            200, nlohmann::json{{"name", "Peer"},
                                {"supportedInterfaces", {{{"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"},
                                                          {"url", server.url("/rpc")}}}}}
                     .dump());
      const auto body = nlohmann::json::parse(request.body);
      nlohmann::json result = {{"message", {{"role", "ROLE_AGENT"}, {"messageId", "m"}, {"parts", {{{"text", "4"}}}}}}};
      return ScriptedResponse::json(200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}.dump());
    });
    return true;
  }();
  (void)ready;
  return server;
}

struct Stored {
  std::shared_ptr<const a2a::A2aToolRuntime> runtime;
  tools::A2aAgentRecord agent;
};

const Stored& stored_agent() {
  static const Stored stored = [] {
    auto db = db::open_database(bench::bench_folder("a2a_call_agent") / "bench.sqlite");
    bench::check(db, "open database");
    a2a::A2aService service{*db, secrets::SecretStore(*db, platform::make_memory_credential_store()), a2a::A2aRuntime()};
    a2a::A2aAgentUpsert input;
    input.name = "peer";
    input.card_url = agent_server().url("/card");
    input.headers = {{"X-Key", "k-7Qz", true, false}};
    auto saved = a2a::a2a_upsert(service, input);
    bench::check(saved, "save agent");
    bench::check(a2a::a2a_start_agent_by_id(service, saved->id), "start agent");
    return Stored{std::make_shared<const a2a::A2aToolRuntime>(service), {saved->id, "peer", std::nullopt, true}};
  }();
  return stored;
}

void BM_A2aCallAgent(benchmark::State& state) {
  const auto& [runtime, agent] = stored_agent();
  const async::CancellationToken cancel;
  for (auto _ : state) {
    auto outcome = runtime->call_agent(agent, "sum 2+2", std::nullopt, "a number", std::nullopt, cancel);
    bench::check(outcome, "call_agent");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_A2aCallAgent)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EnginePost(benchmark::State& state) {
  for (auto _ : state) {
    net::HttpRequest request;
    // The same headers and a body of the same shape as the call's.
    request.method = "POST";
    request.url = agent_server().url("/rpc");
    request.headers = {{"X-Key", "k-7Qz"}, {"A2A-Version", "1.0"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = R"({"id":"rpc-1","jsonrpc":"2.0","method":"SendMessage","params":{}})";
    auto response = net::send_http_request(std::move(request), 1 << 20);
    bench::check(response, "POST");
  }
}
BENCHMARK(BM_EnginePost)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareSendMessage(benchmark::State& state) {
  const std::string url = agent_server().url("/rpc");
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* header : {"X-Key: k-7Qz", "A2A-Version: 1.0", "Accept: application/json",
                             "Content-Type: application/json"})
    headers = curl_slist_append(headers, header);
  const std::string body = nlohmann::json{
      {"id", "rpc-1"}, {"jsonrpc", "2.0"}, {"method", "SendMessage"},
      {"params", {{"message", {{"messageId", "m"}, {"role", "ROLE_USER"},
                               {"parts", {{{"text", "sum 2+2\n\nSuccess criteria:\na number"}}}}}}}}}.dump();
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("SendMessage failed");
    auto parsed = nlohmann::json::parse(reply);
    benchmark::DoNotOptimize(parsed);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareSendMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
