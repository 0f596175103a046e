// A PDF's page tree listed from the file's bytes, twice: with the objects
// placed where `N G obj` is written (so that damaged tables still reach the
// lister), and with the PDF library's own table as a window read does, where
// a listed tree must be the pages the library's walk finds, in its order.
// A listing names each object once, starts at the catalog and its root
// node, and finds each object at its own place inside the file.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "platform/pdf_page_tree.hpp"

namespace {

using morvane::platform::PdfObjectId;
using morvane::platform::PdfObjectOffset;
using morvane::platform::PdfPageTree;

// Fewest bytes an object takes: "1 0 obj<<>>endobj".
constexpr std::uint64_t kSmallestObject = 17;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// `digits space+ digits space+ word` at `at`, with the two numbers; nothing
// when a number has more digits than the lister reads.
std::optional<PdfObjectId> id_before(std::string_view bytes, std::size_t& at, std::string_view word) {
  constexpr std::size_t kMaxDigits = 9;
  std::int64_t numbers[2] = {0, 0};
  for (auto& number : numbers) {
    const std::size_t start = at;
    while (at < bytes.size() && is_digit(bytes[at]) && at - start <= kMaxDigits) {
      number = number * 10 + (bytes[at++] - '0');
    }
    if (at == start || at - start > kMaxDigits || at >= bytes.size() || !is_space(bytes[at])) return std::nullopt;
    while (at < bytes.size() && is_space(bytes[at])) ++at;
  }
  if (bytes.substr(at, word.size()) != word) return std::nullopt;
  return PdfObjectId{static_cast<std::int32_t>(numbers[0]), static_cast<std::int32_t>(numbers[1])};
}

struct ScannedFile {
  std::map<std::pair<std::int32_t, std::int32_t>, std::uint64_t> offsets;  // the last `N G obj` of each object
  PdfObjectId catalog{1, 0};                                              // the last `/Root N G R`
};

ScannedFile scan(std::string_view bytes) {
  ScannedFile file;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (is_digit(bytes[at]) && (at == 0 || is_space(bytes[at - 1]))) {
      std::size_t end = at;
      if (const auto id = id_before(bytes, end, "obj")) file.offsets[{id->number, id->generation}] = at;
    } else if (bytes.substr(at, 5) == "/Root") {
      std::size_t end = at + 5;
      while (end < bytes.size() && is_space(bytes[end])) ++end;
      if (const auto id = id_before(bytes, end, "R")) file.catalog = *id;
    }
  }
  return file;
}

void check_listing(std::string_view bytes, PdfObjectId catalog, const PdfObjectOffset& offset_of,
                   const std::optional<PdfPageTree>& tree) {
  using morvane::fuzz::property_violated;
  if (!tree) return;
  if (tree->nodes.size() < 2 || tree->nodes.front() != catalog) {
    property_violated("a listing does not start at the catalog and its root node");
  }
  std::set<std::pair<std::int32_t, std::int32_t>> seen;
  std::set<std::uint64_t> places;
  for (const auto* ids : {&tree->nodes, &tree->pages}) {
    for (const PdfObjectId id : *ids) {
      if (id.number <= 0 || id.generation < 0) property_violated("a listed object has no valid number");
      if (!seen.insert({id.number, id.generation}).second) property_violated("an object is listed twice");
      const auto offset = offset_of(id);
      if (!offset || *offset + kSmallestObject > bytes.size()) property_violated("a listed object is not in the file");
      if (!places.insert(*offset).second) property_violated("two listed objects are read from one place");
    }
  }
}

bool same_listing(const std::optional<PdfPageTree>& a, const std::optional<PdfPageTree>& b) {
  if (!a || !b) return !a && !b;
  return a->nodes == b->nodes && a->pages == b->pages;
}

std::string describe(const std::optional<PdfPageTree>& tree) {
  if (!tree) return "refused";
  return "pages " + std::to_string(tree->pages.size()) + ", nodes " + std::to_string(tree->nodes.size() - 1);
}

// As a window read opens the file: only a file the library read without a
// warning is listed, with the library's table of where each object is.
std::string against_library(std::string_view bytes) {
  if (!bytes.starts_with("%PDF-")) return "not a PDF";
  try {
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("fuzz", bytes.data(), bytes.size());
    QPDFObjectHandle trailer = qpdf.getTrailer();
    QPDFObjectHandle root = trailer.getKey("/Root");
    if (qpdf.numWarnings() != 0 || trailer.hasKey("/Encrypt") || !root.isIndirect()) return "left to the library";
    const auto xref = qpdf.getXRefTable();
    const PdfObjectOffset offset_of = [&](PdfObjectId id) -> std::optional<std::uint64_t> {
      const auto found = xref.find(QPDFObjGen(id.number, id.generation));
      if (found == xref.end() || found->second.getType() != 1) return std::nullopt;
      return static_cast<std::uint64_t>(found->second.getOffset());
    };
    const PdfObjectId catalog{root.getObjectID(), root.getGeneration()};
    const auto tree = morvane::platform::list_plain_page_tree(bytes, catalog, offset_of);
    check_listing(bytes, catalog, offset_of, tree);
    if (!tree) return "refused";
    std::vector<PdfObjectId> walked;
    try {
      for (auto& page : QPDFPageDocumentHelper(qpdf).getAllPages()) {
        walked.push_back({page.getObjectHandle().getObjectID(), page.getObjectHandle().getGeneration()});
      }
    } catch (const std::exception&) {
      morvane::fuzz::property_violated("the library cannot walk a tree that was listed");
    }
    if (walked != tree->pages) morvane::fuzz::property_violated("the listed pages are not the library's");
    return describe(tree);
  } catch (const std::exception&) {
    return "not read by the library";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morvane::fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  const ScannedFile file = scan(bytes);
  const PdfObjectOffset offset_of = [&](PdfObjectId id) -> std::optional<std::uint64_t> {
    const auto found = file.offsets.find({id.number, id.generation});
    if (found == file.offsets.end()) return std::nullopt;
    return found->second;
  };
  const auto tree = morvane::platform::list_plain_page_tree(bytes, file.catalog, offset_of);
  check_listing(bytes, file.catalog, offset_of, tree);
  if (!same_listing(tree, morvane::platform::list_plain_page_tree(bytes, file.catalog, offset_of))) {
    morvane::fuzz::property_violated("the same bytes list differently");
  }
  morvane::fuzz::show("scanned: " + describe(tree) + "; with the library's table: " + against_library(bytes));
  return 0;
}
