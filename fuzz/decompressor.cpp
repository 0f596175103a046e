// One decompressor of the archives (chosen by MORVANE_FUZZ_DECODER at build
// time): it never produces more than its cap, and the same input always
// gives the same result.

#include <string>

#include "documents/detail/archives/compression.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  using namespace morvane::documents::detail;
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  // Small enough for quick runs, large enough for a real window.
  constexpr std::uint64_t kCap = 1 << 20;
  auto out = MORVANE_FUZZ_DECODER(bytes, kCap);
  if (!out) {
    fuzz::show("refused: " + out.error());
    return 0;
  }
  fuzz::show("decoded: " + std::to_string(out->size()) + " bytes");
  if (out->size() > kCap) fuzz::property_violated("a decoder went past its cap");
  auto again = MORVANE_FUZZ_DECODER(bytes, kCap);
  if (!again || *again != *out) fuzz::property_violated("the same input decoded differently");
  return 0;
}
