/*
 * Extracts plain text from word-processing and presentation files and answers the basic document
 * tools from it. A docx is read in process from its bytes, by walking the XML of its main part;
 * the older formats are converted by an external program that is given the file's path. Both ways
 * meet in document_plain_text, and document_basic_extract then counts, cuts out or searches the
 * resulting string. Offsets and limits are in Unicode characters, not bytes.
 */
#include <fmt/format.h>

#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/xml_reading.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "platform/limited_process.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

#include <cstdlib>
#include <filesystem>

namespace morvane::documents {

namespace {

// Walks the tree depth first in document order, appending to out. Elements without a case of their
// own, such as runs and tables, are only descended into, so each paragraph inside a table cell
// ends up on its own line. Field instructions and deleted text are left out.
void docx_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = detail::local_name(child);
    if (name == "t") {
      out += child.text().get();
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "p") {
      docx_text(child, out);
      out += '\n';
    } else if (name != "instrText" && name != "delText") {
      docx_text(child, out);
    }
  }
}

// Reads the main document part alone, so text kept in other parts of the package, such as headers,
// footers and footnotes, is not in the result.
std::expected<std::string, std::string> read_docx_text(std::string_view bytes) {
  auto package = detail::OfficePackage::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  auto part = package->read("word/document.xml");
  if (!part) return std::unexpected(std::move(part.error()));
  pugi::xml_document document;
  if (auto parsed = detail::parse_xml(document, *part, true); !parsed) {
    return std::unexpected(fmt::format(fmt::runtime(kMalformedXml), parsed.error()));
  }
  std::string text;
  docx_text(document.document_element(), text);
  return text;
}

// The converter's complaint as a sentence naming the file: its own lines
// name the path it was given, and may hold chatter about the cleared
// environment it runs in.
std::string legacy_failure(const std::string& path, std::string_view kind, std::string_view complaint) {
  const std::string name = std::filesystem::path(path).filename().string();
  std::string reason;
  // Takes the first line that yields a reason. Blank lines and the HOME notice are passed over,
  // and a line of nothing but periods is stripped to empty below, so the search goes on to the
  // next one.
  for (std::size_t start = 0; start < complaint.size() && reason.empty();) {
    std::size_t end = complaint.find('\n', start);
    if (end == std::string_view::npos) end = complaint.size();
    const std::string_view text = trim_unicode_whitespace(complaint.substr(start, end - start));
    // May step one past the end after a last line without a line feed; the loop condition then
    // stops before another substr.
    start = end + 1;
    if (text.empty() || text.find("HOME directory") != std::string_view::npos) continue;
    if (text.find("is not a Word Document") != std::string_view::npos ||
        text.find("is not OLE file") != std::string_view::npos) {
      reason = "it is damaged or not in that format";
      break;
    }
    reason = text;
    for (std::size_t at; !path.empty() && (at = reason.find(path)) != std::string::npos;) reason.replace(at, path.size(), name);
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
  }
  if (reason.empty()) reason = "the converter failed without saying why";
  return fmt::format(fmt::runtime(kLegacyUnreadable), name, kind, trimmed_excerpt(reason, 300, "..."));
}

// antiword and catppt run in a helper process; an end by signal or a limit
// is a panic of the parser, anything else the tool's own message.
std::expected<std::string, std::string> legacy_text(const std::vector<std::string>& argv, std::string_view kind) {
  // The file's path must be the last element of argv, since the failure message takes it from
  // there. The copy lets the program be replaced while argv stays as given.
  std::vector<std::string> command = argv;
#ifdef MORVANE_TESTING
  if (const char* helper = std::getenv("MORVANE_TEST_OFFICE_HELPER"); helper != nullptr && helper[0] != '\0') {
    command.front() = helper;
  }
#endif
  auto output = platform::run_limited_program(command, platform::ProcessLimits{});
  if (!output) {
    if (output.error().crashed) return std::unexpected(std::string(kParserPanicked));
    return std::unexpected(std::move(output.error().message));
  }
  // The tool's error output is used only when it exits with a failure; after a zero exit whatever
  // it printed there is dropped.
  if (output->exit_status != 0) {
    return std::unexpected(legacy_failure(argv.back(), kind, decode_utf8_lossy(output->standard_error)));
  }
  return decode_utf8_lossy(output->standard_output);
}

// Gives the fallback for a missing key, a negative number or anything that is not an integer, so
// -5 and 10.0 both count as not given.
std::uint64_t non_negative(const nlohmann::json& arguments, const char* key, std::uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number_integer()) return fallback;
  // Only signed values are read as int64; an unsigned one above that range would otherwise look
  // negative.
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return fallback;
  return found->get<std::uint64_t>();
}

}  // namespace

// Any format other than docx and doc goes to catppt, so callers must have settled the format
// before. The docx branch needs source.bytes, the other two a readable file at source.path.
std::expected<std::string, std::string> document_plain_text(const OfficeSource& source, std::string_view format) {
  if (format == "docx") return read_docx_text(source.bytes);
  // A width of 0 makes antiword put a whole paragraph on one line, which the paragraph count of
  // inspect depends on.
  if (format == "doc") return legacy_text({"antiword", "-m", "UTF-8.txt", "-w", "0", source.path}, kLegacyWordKind);
  return legacy_text({"catppt", "-d", "utf-8", source.path}, kLegacyPowerPointKind);
}

ReaderResult document_basic_extract(const OfficeSource& source, const DetectedOfficeFile& file,
                                    std::string_view tool_id, const nlohmann::json& arguments) {
  if (file.format != "doc" && file.format != "docx") return std::unexpected(std::string(kExpectedDocument));
  auto text = document_plain_text(source, file.format);
  if (!text) return std::unexpected(std::move(text.error()));
  nlohmann::json output;
  if (tool_id == "internal.document_basic.inspect") {
    std::uint64_t paragraphs = 0;
    const std::string lines = lf_line_endings(*text);
    std::size_t start = 0;
    while (start < lines.size()) {
      std::size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      // A paragraph is a line with something other than white space, so a line break inside a docx
      // paragraph makes it count as two.
      if (!trim_unicode_whitespace(std::string_view(lines).substr(start, end - start)).empty()) ++paragraphs;
      start = end + 1;
    }
    output = {{"paragraphCount", paragraphs}, {"characterCount", count_scalars(*text)}};
  } else if (tool_id == "internal.document_basic.extract") {
    const std::uint64_t offset = non_negative(arguments, "offsetCharacters", 0);
    // The clamp turns a limit of 0 into 1, so a window that starts inside the text is never empty.
    const std::uint64_t limit = std::clamp<std::uint64_t>(non_negative(arguments, "limitCharacters", 100'000), 1, 2'000'000);
    const std::size_t characters = count_scalars(*text);
    // The offset in characters is turned into bytes by measuring the prefix that holds them, so
    // the cut falls between characters. With 250 characters, offset 100 and limit 100 the window
    // is characters 100 to 199 and hasMore is true; at offset 200 it holds the last 50 and hasMore
    // is false. An offset at or past the end gives an empty text.
    const std::string_view rest = std::string_view(*text).substr(
        offset >= characters ? text->size() : cut_to_scalars(*text, static_cast<std::size_t>(offset)).size());
    // A character takes at least one byte, so capping the limit at the byte length loses nothing.
    const std::string_view window = cut_to_scalars(rest, static_cast<std::size_t>(std::min<std::uint64_t>(limit, rest.size())));
    const bool has_more = offset < characters && offset + limit < characters;  // offset < characters: no wrap
    output = {{"text", std::string(window)}, {"offsetCharacters", offset}, {"hasMore", has_more}};
  } else {
    output = search_text_matches(*text, arguments);
  }
  return reader_result_metadata(file, std::move(output), false,
                                {{std::string(kFormattingPartialCode), std::string(kFormattingPartialMessage)}});
}

}  // namespace morvane::documents
