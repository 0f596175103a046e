// A whole Anthropic Messages reply body, read as the client reads it and
// decoded.

#include "fuzz_input.hpp"
#include "model/codecs/anthropic_codec.hpp"
#include "utils/json/text_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  if (auto reply = json::parse_json_text(input.rest())) (void)model::anthropic_response(*reply);
  return 0;
}
