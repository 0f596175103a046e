/*
 * Declares the two JSON operations over a window of PDF pages, the core behind them, and the
 * window type and notices they share. The operations clamp their raw arguments, while
 * read_pdf_pages takes its PdfPageWindow as it stands, so a direct caller must choose the bounds
 * itself.
 */
#pragma once

// Reading a window of pages: text, metadata and, when asked, page images.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kNoPageTextWarning = "no reliable plain text extracted for this page";
// Filled with the drawing error and put among the warnings of the page concerned.
inline constexpr const char* kPageRenderingFailed = "page rendering failed: {}";
// Used when images were asked for; kNoReliableText takes its place when they were not.
inline constexpr const char* kNoTextOrImages = "No text or page images were available for the requested PDF page range.";
inline constexpr const char* kNoReliableText =
    "No reliable plain text was extracted for the requested PDF page range. Use internal.pdf.extract_details for "
    "visual page inspection.";

// Decides the size a page is drawn at and which key of its record, thumbnail or fullPageImage,
// describes the image.
enum class PdfImageKind { thumbnail, full_page };

struct PdfPageWindow {
  // Counted from 0, whereas the page numbers in the answer start at 1.
  std::uint64_t offset = 0;
  std::uint64_t limit = 1;
  std::uint32_t max_dimension = 256;
  bool images = false;
  PdfImageKind kind = PdfImageKind::thumbnail;
};

// "internal.pdf.read_pages" and "internal.pdf.extract_details".
std::expected<nlohmann::json, std::string> pdf_read_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);
std::expected<nlohmann::json, std::string> pdf_extract_details(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

// The core both call, on a file the caller has authorized (read through its
// pins when given).
std::expected<nlohmann::json, std::string> read_pdf_pages(const std::string& path,
                                                          const file_access::PinnedPaths* pins,
                                                          const PdfPageWindow& window);

}  // namespace morvane::documents
