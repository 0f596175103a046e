/*
 * Describes a PDF without drawing it: a document record plus a CSV table with one row for each of
 * the leading pages. pdf_preview gets access, opens the file, has page_metadata_csv build the rows
 * and then adds the document record. An answer already finished by the access or opening step is
 * returned unchanged, and an error at any step ends the preview without a partial table.
 */
#include "documents/pdf/pdf_preview.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_opening.hpp"
#include "documents/pdf/detail/pdf_reading.hpp"
#include "documents/pdf/pdf_backend.hpp"
#include "documents/pdf/pdf_path_access.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

// The caller must keep pages within the document's page count. The order of the fields below has
// to match kPdfPageTableHeader and the "columns" list in pdf_preview.
std::expected<std::string, std::string> page_metadata_csv(PdfBackend& backend, const detail::PdfDocument& document,
                                                         std::uint32_t pages) {
  std::string csv = kPdfPageTableHeader;
  csv += '\n';
  for (std::uint32_t index = 0; index < pages; ++index) {
    if (index > 0) backend.yield_to_waiters();
    auto info = document.page_info(index);
    if (!info) return std::unexpected(std::move(info.error()));
    // The page's text is extracted just to be counted; the text itself is not returned.
    const std::size_t characters = count_scalars(detail::pdf_page_text(document, index));
    // An absent rotation is written as 0, so the table cannot tell it from a real 0. Sizes have
    // two decimals, as in 612.00.
    fmt::format_to(std::back_inserter(csv), "{},{:.2f},{:.2f},{},{},{},{},{},{},{}\n", index + 1,
                   static_cast<double>(info->width_points), static_cast<double>(info->height_points),
                   detail::page_rotation(*info).value_or(0), detail::page_orientation(*info), characters,
                   info->objects, info->images, info->paths, info->links);
  }
  return csv;
}

}  // namespace

std::expected<nlohmann::json, std::string> pdf_preview(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  auto access = detail::authorized_pdf_argument(context, grants, arguments);
  if (!access) return std::unexpected(std::move(access.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*access)) return std::move(*answer);
  // Refers into access, which keeps the pins alive while the file is opened.
  const auto& file = std::get<AuthorizedPdf>(*access);
  auto opened = detail::open_pdf(file.path, &file.authorization.pins, true, detail::PdfPageSpan{0, kPdfPreviewPageLimit});
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto* answer = std::get_if<nlohmann::json>(&*opened)) return std::move(*answer);
  auto& [bytes, backend, document] = std::get<detail::OpenedPdf>(*opened);
  const std::uint32_t count = document.page_count();
  // A document of 350 pages gives 200 rows and sets pageMetadataTruncated; one of exactly 200 is
  // complete and does not.
  auto rows = page_metadata_csv(backend, document, std::min(count, kPdfPreviewPageLimit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto info = detail::pdf_document_info(file.path, bytes, document);
  if (!info) return std::unexpected(std::move(info.error()));
  return nlohmann::json{
      {"document", std::move(*info)},
      {"pageTable",
       {{"format", "csv"},
        {"columns", {"page", "widthPt", "heightPt", "rotationDeg", "orientation", "textChars", "objects", "images",
                     "paths", "links"}},
        {"rows", std::move(*rows)}}},
      {"pageMetadataLimit", kPdfPreviewPageLimit},
      {"pageMetadataTruncated", count > kPdfPreviewPageLimit},
      {"imagesReturned", false},
      {"summary", kPdfPreviewSummary},
  };
}

}  // namespace morvane::documents
