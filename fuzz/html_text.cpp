// Fetched HTML made into text, plain and with light Markdown, and its links;
// the first line is the page's address that links resolve against. The
// output is UTF-8 and the links stay within their cap.

#include <string>

#include "fuzz_input.hpp"
#include "utils/utf8.hpp"
#include "web/html_to_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::FuzzInput input(data, size);
  const std::string_view base_url = input.line();
  const std::string_view html = input.rest();
  for (const bool markdown : {false, true}) {
    const web::HtmlExtraction page = web::html_to_text(html, markdown, base_url);
    if (validate_utf8(html) && !validate_utf8(page.text)) fuzz::property_violated("text of UTF-8 HTML is not UTF-8");
    if (page.links.size() > web::kMaxExtractedLinks) fuzz::property_violated("more links than the cap");
    if (markdown) fuzz::show("text: " + std::to_string(page.text.size()) + " bytes, " + std::to_string(page.links.size()) + " links");
  }
  return 0;
}
