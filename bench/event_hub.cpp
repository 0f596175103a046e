// Publishing on the hub must stay cheap and never wait for subscribers, also
// when one of them never reads.
#include <benchmark/benchmark.h>

#include "events/event_hub.hpp"

namespace {

using morvane::events::EventHub;
using morvane::events::new_event_hub;

// Times the publish call alone, first with nobody subscribed and then with a subscription of each
// kind that is held but not read.
void BM_PublishAppEventWithoutSubscribers(benchmark::State& state) {
  auto hub = new_event_hub();
  for (auto _ : state) hub.publish_app_event("trigger.dispatch", "event-1");
}
BENCHMARK(BM_PublishAppEventWithoutSubscribers);

void BM_PublishAppEventWithAStalledSubscriber(benchmark::State& state) {
  auto hub = new_event_hub();
  // The named variable keeps the subscription object alive through the loop; a discarded result
  // would be destroyed before the first publish.
  auto stalled = hub.subscribe_app_events();
  for (auto _ : state) hub.publish_app_event("trigger.dispatch", "event-1");
}
BENCHMARK(BM_PublishAppEventWithAStalledSubscriber);

void BM_PublishRuntimeEventWithAStalledSubscriber(benchmark::State& state) {
  auto hub = new_event_hub();
  auto stalled = hub.subscribe_runtime_events();
  for (auto _ : state) {
    // Each event is moved into the hub, so a new one is built per round and its construction
    // counts in the time.
    morvane::events::RuntimeEvent event;
    event.code = "tool.call.started";
    hub.publish_runtime_event(std::move(event));
  }
}
BENCHMARK(BM_PublishRuntimeEventWithAStalledSubscriber);

}  // namespace

BENCHMARK_MAIN();
