// Strict base64: a text it decodes is the one canonical encoding of its
// bytes, and every encoding decodes back to its bytes.

#include "fuzz_input.hpp"
#include "utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const auto text = input.rest();
  if (auto bytes = base64_decode(text); bytes && base64_encode(*bytes) != text)
    fuzz::property_violated("decoded text is not the encoding of its bytes");
  auto round = base64_decode(base64_encode(text));
  if (!round || *round != text) fuzz::property_violated("an encoding does not decode to its bytes");
  return 0;
}
