// A Gemini streamGenerateContent stream, read to the reply the client hands
// on and decoded as a reply.

#include "fuzz_input.hpp"
#include "model/codecs/gemini_codec.hpp"
#include "model/stream/gemini_stream.hpp"
#include "sse_feed.hpp"
#include "stream_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const auto body = input.rest();
  auto sink = fuzz::watched_sink();
  model::GeminiStreamState state(sink);
  const auto streamed = fuzz::feed_sse(body, fuzz::chunk_size_for(body, 61), [&](model::SseEvent event) {
    return model::parse_gemini_stream_chunk(state, std::move(event));
  });
  if (!streamed || !model::finish_gemini_stream(state)) return 0;
  const auto reply = model::gemini_streamed_reply(state);
  (void)model::gemini_response(reply);
  return 0;
}
