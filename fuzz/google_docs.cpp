// Google Docs document resources, as the document tools read them, rendered
// as Markdown.

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "web/google/google_docs_markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const nlohmann::json document = nlohmann::json::parse(input.rest(), nullptr, false);
  if (document.is_discarded()) {
    fuzz::show("refused: not JSON");
    return 0;
  }
  const std::string markdown = web::google_docs_to_markdown(document);
  fuzz::show("rendered: " + std::to_string(markdown.size()) + " bytes");
  return 0;
}
