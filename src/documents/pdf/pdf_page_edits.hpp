#pragma once

// The page editing tools: merge, extract_pages and transform_pages make a new
// PDF from pages of approved files; the caller stores it.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kPdfToolRequires = "PDF tool requires {}.";
inline constexpr const char* kPdfMergeRequiresSource = "internal.pdf.merge requires at least one source.";

struct CreatedPdf {
  std::string bytes;
  std::string operation;          // "merge", "extract_pages" or "transform_pages"
  std::string default_file_name;  // "merged.pdf", ...
  std::uint64_t page_count = 0;
};

// A new PDF, or an output with "ok" false (access needed, engine missing)
// that ends the tool without writing anything.
using PdfEditOutcome = std::variant<CreatedPdf, nlohmann::json>;

using PdfEdit = std::expected<PdfEditOutcome, std::string> (*)(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

std::expected<PdfEditOutcome, std::string> pdf_merge(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);
std::expected<PdfEditOutcome, std::string> pdf_extract_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);
std::expected<PdfEditOutcome, std::string> pdf_transform_pages(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

}  // namespace morvane::documents
