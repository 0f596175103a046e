// Text files of the document readers: the encoding told from a byte order
// mark or the bytes, or taken from a label given on a first line starting
// with "@". Without a label the decoding never fails; whatever it gives is
// UTF-8.

#include <optional>
#include <string>

#include "documents/office/basic_readers.hpp"
#include "fuzz_input.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::FuzzInput input(data, size);
  std::optional<std::string> label;
  if (input.rest().starts_with('@')) label = std::string(input.line().substr(1));
  auto decoded = documents::decode_text_encoding(input.rest(), label);
  if (!decoded) {
    if (!label) fuzz::property_violated("decoding without a label failed");
    fuzz::show("refused: " + decoded.error());
    return 0;
  }
  if (!validate_utf8(decoded->first)) fuzz::property_violated("decoded text is not UTF-8");
  fuzz::show("decoded as " + decoded->second + ": " + std::to_string(decoded->first.size()) + " bytes");
  (void)documents::score_delimiter_candidate(decoded->first, ',');
  return 0;
}
