// A model request's round trip over loopback, from the call to the whole
// answer in hand, against a fake provider that answers at once: what the
// program adds to the provider's own time (the hand-offs between threads,
// sending the body, reading the answer). Bodies of the size of a turn after
// about 100 events and after 20,000 calls. Besides the median, each reports
// the CPU time of the whole process per request, the fake's threads with it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/detail/transport/model_transport.hpp"
#include "support/fake_provider/fake_provider_server.hpp"

#include "bench_check.hpp"

namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply =
    R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","role":"assistant",)"
    R"("content":[{"type":"output_text","text":"Done."}]}],"usage":{"input_tokens":10,"output_tokens":2}})";

// A compact body of about `bytes`: many small input items, as a history is.
std::shared_ptr<const std::string> request_body(std::size_t bytes) {
  std::string body = R"({"input":[)";
  for (std::size_t i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"role":"user","content":[{{"type":"input_text","text":"message {} of the history"}}]}})", i);
  }
  body += R"(],"model":"bench-model"})";
  return std::make_shared<const std::string>(std::move(body));
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ModelRequestRoundTrip(benchmark::State& state) {
  // Bodies are counted, not kept.
  FakeProviderServer server({.kept_body_bytes = 0});
  server.set_responder([](const morvane::testing::RecordedRequest&) {
    return std::optional<ScriptedResponse>(ScriptedResponse::json(200, std::string(kReply)));
  });
  auto client = morvane::model::build_model_http_client();
  morvane::bench::check(client, "client");
  morvane::model::ModelHttpRequest request{
      "OpenAI", server.url("/v1/responses"), {{"authorization", "Bearer " + server.api_key()}}, {}, {}};
  request.body_shared = request_body(static_cast<std::size_t>(state.range(0)) * 1024);
  const morvane::async::CancellationToken cancel;
  // The connection stands before the first timed request.
  morvane::bench::check(morvane::model::run_model_request_blocking(*client, request, cancel), "first request");

  std::vector<double> times;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = morvane::model::run_model_request_blocking(*client, request, cancel);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    morvane::bench::check(answer, "request");
    if (answer->status != 200 || answer->body != kReply) morvane::bench::fail("unexpected answer");
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  const double n = static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  state.counters["median_us"] = times[times.size() / 2] * 1e6;
  state.counters["cpu_us"] = (process_cpu_seconds() - cpu_before) / n * 1e6;
}

BENCHMARK(BM_ModelRequestRoundTrip)
    ->Arg(96)
    ->Arg(3700)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
