#pragma once

// How a PDF operation takes its "path" argument and gets read access to it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kPdfPathRequired = "PDF tool requires path, fileRef, or referenceUrl.";
inline constexpr const char* kNotAPdfFile = "Path '{}' is not a PDF file.";
inline constexpr const char* kPdfAccessDeniedSummary = "PDF file is not approved for access.";
inline constexpr const char* kPdfAccessSuggestedAction =
    "Provide the local PDF path directly so the app can request access before running the PDF tool.";
inline constexpr const char* kPdfAccessReason = "Allow Morvane to read this PDF for the current task.";

// An existing PDF the operation may read, held (policy read lock and pins)
// until the value is dropped.
struct AuthorizedPdf {
  std::string path;
  file_access::LocalPathAuthorization authorization;
};

// Authorized, or none when no grant covers the file yet.
using PdfPathAccess = std::optional<AuthorizedPdf>;

// The member trimmed of surrounding white space, when it is a non-blank text.
std::optional<std::string> trimmed_text_argument(const nlohmann::json& arguments, const char* key);

std::expected<PdfPathAccess, std::string> authorize_pdf_path(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    std::string_view path);

// What an operation answers for a file no grant covers yet: the agent asks.
nlohmann::json pdf_access_denied_result(std::string_view path);

// The whole file, read through its pins when there are any.
std::expected<std::string, std::string> read_pdf_file(const std::string& path, const file_access::PinnedPaths* pins);

}  // namespace morvane::documents
