// An OpenAI Responses event stream (Azure's too), read to its completed
// response and decoded as a reply.

#include "fuzz_input.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/stream/openai_stream.hpp"
#include "sse_feed.hpp"
#include "stream_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const auto body = input.rest();
  auto sink = fuzz::watched_sink();
  // Azure's label only changes the error texts; the first byte picks one.
  const auto provider = !body.empty() && (body.front() & 1) ? model::EndpointProvider::AzureOpenAi
                                                            : model::EndpointProvider::OpenAi;
  model::OpenAiStreamState state(sink, provider);
  const auto streamed = fuzz::feed_sse(body, fuzz::chunk_size_for(body, 61), [&](model::SseEvent event) {
    return model::parse_openai_responses_event(state, std::move(event));
  });
  if (streamed && state.completed_response) (void)model::openai_response_output(*state.completed_response);
  return 0;
}
