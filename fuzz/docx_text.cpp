// The text of a DOCX package, as the document reader extracts it.

#include <string>

#include "documents/office/basic_readers.hpp"
#include "fuzz_input.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const documents::OfficeSource source{"fuzz.docx", std::string(input.rest())};
  auto text = documents::document_plain_text(source, "docx");
  if (!text) {
    fuzz::show("refused: " + text.error());
    return 0;
  }
  fuzz::show("text: " + std::to_string(text->size()) + " bytes");
  return 0;
}
