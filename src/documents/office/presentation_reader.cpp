/*
 * Turns a presentation into a list of slide texts and answers three kinds of request from it: a
 * page of slides, their count, or a text search. A PPTX is opened as a package, its slide parts
 * are sorted by number, and the text nodes of each are joined with spaces. A PPT yields its whole
 * text as a single slide, so its answer is marked incomplete and carries a warning.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/xml_reading.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kSlideSuffix = ".xml";

// The number in a slide part's name, for sorting: "ppt/slides/slide12.xml" gives 12, so slide 10
// follows slide 2, which plain text order would reverse. The name must hold both prefix and
// suffix, or the length passed to substr would wrap.
std::uint64_t slide_key(std::string_view name) {
  std::string_view key = name.substr(kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kSlideSuffix.size());
  // std::from_chars takes no plus sign, so one is dropped first.
  if (key.starts_with('+')) key.remove_prefix(1);
  std::uint64_t value = 0;
  const auto result = std::from_chars(key.data(), key.data() + key.size(), value);
  if (key.empty() || result.ec != std::errc() || result.ptr != key.data() + key.size()) {
    // A name without a number, with other characters after it, or with one too large for 64 bits
    // sorts last.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value;
}

// Walks the tree depth first in document order. The flag is shared by the whole recursion, so one
// space goes between any two text nodes however deep they lie, and none before the first.
void text_nodes(const pugi::xml_node& node, std::string& out, bool& first) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata) {
      if (!first) out += ' ';
      first = false;
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      text_nodes(child, out, first);
    }
  }
}

std::expected<std::vector<std::string>, std::string> pptx_slides(std::string_view bytes) {
  auto package = detail::OfficePackage::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  std::vector<std::string> names;
  for (const std::string& name : package->names()) {
    if (name.size() >= kSlidePrefix.size() + kSlideSuffix.size() && name.starts_with(kSlidePrefix) &&
        name.ends_with(kSlideSuffix)) {
      names.push_back(name);
    }
  }
  // Stable, so parts with equal keys, such as those without a number, keep the package's order.
  std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) { return slide_key(a) < slide_key(b); });
  std::vector<std::string> slides;
  for (const std::string& name : names) {
    auto part = package->read(name);
    if (!part) return std::unexpected(std::move(part.error()));
    // Text that is not UTF-8 is the decoder's error; what is left is syntax.
    if (auto valid = check_utf8(*part); !valid) return std::unexpected(std::move(valid.error()));
    pugi::xml_document document;
    if (auto parsed = detail::parse_xml(document, *part, true); !parsed) {
      return std::unexpected(fmt::format(fmt::runtime(kMalformedXml), parsed.error()));
    }
    std::string text;
    bool first = true;
    text_nodes(document, text, first);
    slides.push_back(std::move(text));
  }
  return slides;
}

}  // namespace

ReaderResult presentation_basic_reader(const OfficeSource& source, const DetectedOfficeFile& file,
                                       std::string_view tool_id, const nlohmann::json& arguments) {
  if (file.format != "ppt" && file.format != "pptx") return std::unexpected(std::string(kExpectedPresentation));
  std::vector<std::string> slides;
  if (file.format == "ppt") {
    auto text = document_plain_text(source, "ppt");
    if (!text) return std::unexpected(std::move(text.error()));
    // From here a PPT counts as one slide, whatever number it really has.
    slides.push_back(std::move(*text));
  } else {
    auto read = pptx_slides(source.bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    slides = std::move(*read);
  }
  nlohmann::json output;
  if (tool_id == "internal.presentation_basic.read_slides") {
    std::uint64_t offset = 0;
    // A negative offset would wrap to a huge one when read as unsigned; it, a fraction or a
    // missing value leaves the offset at 0.
    if (arguments.is_object() && arguments.contains("offsetSlides") && arguments["offsetSlides"].is_number_integer() &&
        (arguments["offsetSlides"].is_number_unsigned() || arguments["offsetSlides"].get<std::int64_t>() >= 0)) {
      offset = arguments["offsetSlides"].get<std::uint64_t>();
    }
    const std::uint64_t limit = bounded_count(arguments, "limitSlides", 50, 20);
    nlohmann::json page = nlohmann::json::array();
    // The difference is compared, not offset + limit, which could overflow. An offset past the end
    // gives an empty page.
    for (std::uint64_t i = offset; i < slides.size() && i - offset < limit; ++i) {
      page.push_back({{"number", i + 1}, {"text", slides[i]}});
    }
    // The first test also keeps a huge offset from overflowing the sum. With 45 slides and a limit
    // of 20, offset 20 has more (40 < 45) and offset 40 has not.
    const bool has_more = offset < slides.size() && offset + limit < slides.size();
    output = {{"offsetSlides", offset}, {"slides", std::move(page)}, {"hasMore", has_more}};
  } else if (tool_id == "internal.presentation_basic.inspect") {
    output = {{"slideCount", slides.size()}};
  } else {
    // Any other tool id searches. The slides are joined by line breaks into one text, so the
    // search is not told where a slide begins.
    std::string all;
    for (std::size_t i = 0; i < slides.size(); ++i) {
      if (i > 0) all += '\n';
      all += slides[i];
    }
    output = search_text_matches(all, arguments);
  }
  if (file.format == "ppt") {
    return reader_result_metadata(file, std::move(output), false,
                                  {{std::string(kLegacySlidesCode), std::string(kLegacySlidesMessage)}});
  }
  return reader_result_metadata(file, std::move(output), true, {});
}

}  // namespace morvane::documents
