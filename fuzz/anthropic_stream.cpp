// An Anthropic Messages event stream, read to the reply the client hands on
// and decoded as a reply.

#include "fuzz_input.hpp"
#include "model/codecs/anthropic_codec.hpp"
#include "model/stream/anthropic_stream.hpp"
#include "sse_feed.hpp"
#include "stream_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const auto body = input.rest();
  auto sink = fuzz::watched_sink();
  model::AnthropicStreamState state(sink, "fuzz-model");
  const auto streamed = fuzz::feed_sse(body, fuzz::chunk_size_for(body, 61), [&](model::SseEvent event) {
    return model::parse_anthropic_stream_event(state, std::move(event));
  });
  if (!streamed) return 0;
  if (auto reply = model::anthropic_streamed_reply(state)) (void)model::anthropic_response(*reply);
  return 0;
}
