#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr std::uint32_t kPdfPreviewPageLimit = 200;
inline constexpr const char* kPdfPageTableHeader =
    "page,widthPt,heightPt,rotationDeg,orientation,textChars,objects,images,paths,links";
inline constexpr const char* kPdfPreviewSummary =
    "Preview is metadata-only. Use internal.pdf.read_pages for page text, or internal.pdf.extract_details for "
    "visual page images.";

// "internal.pdf.preview": the document record and a CSV table of the first
// 200 pages' metadata; nothing is drawn.
std::expected<nlohmann::json, std::string> pdf_preview(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

}  // namespace morvane::documents
