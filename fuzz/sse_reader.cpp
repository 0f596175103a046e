// The server-sent event reader. A body split into chunks anywhere must give
// the same events, or the same failure, as the body in one piece.

#include <vector>

#include "fuzz_input.hpp"
#include "sse_feed.hpp"

namespace {

using namespace morvane;

struct Outcome {
  std::vector<model::SseEvent> events;
  std::expected<void, std::string> end;
};

Outcome read_in_chunks(std::string_view body, std::size_t chunk) {
  Outcome outcome;
  outcome.end = fuzz::feed_sse(body, chunk, [&](model::SseEvent event) -> std::expected<void, std::string> {
    outcome.events.push_back(std::move(event));
    return {};
  });
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzInput input(data, size);
  const auto body = input.rest();
  const auto whole = read_in_chunks(body, body.size() + 1);
  for (const std::size_t chunk : {std::size_t{1}, fuzz::chunk_size_for(body, 97)}) {
    const auto split = read_in_chunks(body, chunk);
    // A failing chunk drops the events before the bad line in it, so only a
    // body read to its end must give every event the same.
    if (split.end != whole.end) fuzz::property_violated("chunking changed the failure");
    if (whole.end && split.events != whole.events) fuzz::property_violated("chunking changed the events");
  }
  return 0;
}
