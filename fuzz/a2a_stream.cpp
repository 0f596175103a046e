// A2A SubscribeToTask streams: the body cut into events in chunks of a size
// taken from the input, each event's JSON-RPC envelope and payload. The
// same body read in one piece gives the same events.

#include <string>
#include <vector>

#include "a2a/task_stream_events.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace morvane;
using Events = std::vector<std::vector<std::string>>;

std::expected<Events, std::string> cut(std::string_view body, std::size_t chunk) {
  a2a::A2aStreamReader reader;
  Events all;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    auto events = reader.push_chunk(body.substr(at, chunk));
    if (!events) return std::unexpected(events.error());
    for (auto& event : *events) all.push_back(std::move(event));
  }
  if (auto last = reader.finish()) all.push_back(std::move(*last));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::string_view body = input.rest();
  auto events = cut(body, fuzz::chunk_size_for(body, 64));
  auto whole = cut(body, body.size() + 1);
  if (events.has_value() != whole.has_value() || (events && *events != *whole))
    fuzz::property_violated("the events depend on how the body was cut");
  if (!events) {
    fuzz::show("refused: " + events.error());
    return 0;
  }
  std::string outcome = std::to_string(events->size()) + " events";
  for (const auto& lines : *events) {
    auto event = a2a::parse_subscribe_event(lines);
    if (!event) outcome += "; refused: " + event.error();
    else if (*event) outcome += "; payload " + std::to_string(static_cast<int>((*event)->kind));
  }
  fuzz::show(outcome);
  return 0;
}
