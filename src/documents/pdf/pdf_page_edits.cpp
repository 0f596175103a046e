/*
 * Builds a new PDF in memory by copying pages from source documents into an empty target. Each
 * tool checks access, takes the engine, opens its source, works out a page list, copies those
 * pages and saves the target to bytes. Problems come back as error texts, while denied access and
 * a missing engine come back as JSON answers. The engine lock is held from loading until the tool
 * returns, and locals are declared so that documents are destroyed before it is released.
 */
#include "documents/pdf/pdf_page_edits.hpp"

#include <fmt/format.h>

#include "documents/pdf/detail/pdf_document.hpp"
#include "documents/pdf/detail/pdf_opening.hpp"
#include "documents/pdf/page_ranges.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_path_access.hpp"

namespace morvane::documents {

namespace {

using detail::PdfDocument;
using Outcome = std::expected<PdfEditOutcome, std::string>;

// Copies in list order, repeats included, turning 1-based page numbers into the engine's 0-based
// indexes. It stops at the first failure and leaves the pages copied so far in the target, which
// the callers then discard.
std::expected<void, std::string> copy_pdf_pages(const PdfDocument& source, PdfDocument& target, const PageList& pages) {
  for (const std::uint64_t page : pages) {
    if (auto copied = target.import_page(source, static_cast<std::uint32_t>(page - 1)); !copied) return copied;
  }
  return {};
}

// The page count is taken from the caller and not read back from the target, so it must match what
// was copied.
Outcome saved(const PdfDocument& target, const char* operation, const char* name, std::uint64_t pages) {
  auto bytes = target.save();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return CreatedPdf{std::move(*bytes), operation, name, pages};
}

}  // namespace

std::expected<PdfEditOutcome, std::string> pdf_merge(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  // Arguments that are not an object yield end(), so they get the same error as a missing, empty
  // or non-array list.
  const auto sources = arguments.is_object() ? arguments.find("sources") : arguments.end();
  if (sources == arguments.end() || !sources->is_array() || sources->empty()) {
    return std::unexpected(std::string(kPdfMergeRequiresSource));
  }
  // Taken once before the loop and kept for all sources, because the target lives across them. The
  // answer names no document, as no source has been looked at yet.
  auto backend = load_pdf_backend();
  if (!backend) return backend_unavailable_result(std::nullopt, "", backend.error());
  auto target = PdfDocument::create(*backend);
  if (!target) return std::unexpected(std::move(target.error()));
  std::uint64_t page_count = 0;
  // One source that fails or is denied ends the whole merge, and the pages gathered from earlier
  // ones are dropped with the target.
  for (const auto& source : *sources) {
    const auto path = trimmed_text_argument(source, "path");
    if (!path) return std::unexpected(std::string(kPdfPathRequired));
    auto access = authorize_pdf_path(context, grants, *path);
    if (!access) return std::unexpected(std::move(access.error()));
    if (!*access) return pdf_access_denied_result(*path);
    // Declared before the document that is opened on these bytes, so they outlive it; both are
    // released at the end of each round.
    auto bytes = read_pdf_file((*access)->path, &(*access)->authorization.pins);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto document = PdfDocument::open(*backend, *bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    PageList pages;
    // A "pages" member that is not text is treated like a missing one and selects the whole
    // source.
    if (const auto selection = source.find("pages"); selection != source.end() && selection->is_string()) {
      auto parsed = parse_page_range(selection->get_ref<const std::string&>(), document->page_count());
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      pages = std::move(*parsed);
    } else {
      for (std::uint64_t page = 1; page <= document->page_count(); ++page) pages.push_back(page);
    }
    if (auto copied = copy_pdf_pages(*document, *target, pages); !copied) return std::unexpected(copied.error());
    // Repeats count too: "1-2, 2" from one source and all of a 3-page source add up to 6.
    page_count += pages.size();
  }
  return saved(*target, "merge", "merged.pdf", page_count);
}

std::expected<PdfEditOutcome, std::string> pdf_extract_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  auto access = detail::authorized_pdf_argument(context, grants, arguments);
  if (!access) return std::unexpected(std::move(access.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*access)) return std::move(*answer);
  const auto& file = std::get<AuthorizedPdf>(*access);
  // Checked before opening, so a call without a selection fails without reading the file or
  // waiting for the engine.
  const auto selection = trimmed_text_argument(arguments, "pages");
  if (!selection) return std::unexpected(fmt::format(fmt::runtime(kPdfToolRequires), "pages"));
  auto opened = detail::open_pdf(file.path, &file.authorization.pins, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*opened)) return std::move(*answer);
  // These are references into the opened result, which must stay alive until the target has been
  // saved.
  const auto& [bytes, backend, source] = std::get<detail::OpenedPdf>(*opened);
  auto pages = parse_page_range(*selection, source.page_count());
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto target = PdfDocument::create(backend);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto copied = copy_pdf_pages(source, *target, *pages); !copied) return std::unexpected(copied.error());
  return saved(*target, "extract_pages", "extracted-pages.pdf", pages->size());
}

std::expected<PdfEditOutcome, std::string> pdf_transform_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  auto access = detail::authorized_pdf_argument(context, grants, arguments);
  if (!access) return std::unexpected(std::move(access.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*access)) return std::move(*answer);
  const auto& file = std::get<AuthorizedPdf>(*access);
  // The engine comes before the file here, so when it is missing the file is not read and the
  // answer carries no path or checksum.
  auto backend = load_pdf_backend();
  if (!backend) return backend_unavailable_result(std::nullopt, "", backend.error());
  auto bytes = read_pdf_file(file.path, &file.authorization.pins);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto source = PdfDocument::open(*backend, *bytes);
  if (!source) return std::unexpected(std::move(source.error()));
  // These numbers refer to the source's pages, unlike the rotations further down.
  auto pages = select_pdf_pages(arguments, source->page_count());
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto target = PdfDocument::create(*backend);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto copied = copy_pdf_pages(*source, *target, *pages); !copied) return std::unexpected(copied.error());
  // Rotations are checked against the length of the new page list, since they address the result.
  // With keepPages "3-4", a rotatePages name of "1" means the source's page 3, and "3" is outside
  // the range 1-2.
  auto rotations = parse_page_rotations(arguments, pages->size());
  if (!rotations) return std::unexpected(std::move(rotations.error()));
  for (const auto& rotation : *rotations) {
    for (const std::uint64_t page : rotation.pages) {
      // Set on the target's copy, so the source document keeps its own rotation.
      auto set = target->set_rotation(static_cast<std::uint32_t>(page - 1), rotation.quarter_turns);
      if (!set) return std::unexpected(std::move(set.error()));
    }
  }
  return saved(*target, "transform_pages", "transformed.pdf", pages->size());
}

}  // namespace morvane::documents
