#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kPdfSearchRequiresQuery = "internal.pdf.search_text requires query.";

// "internal.pdf.search_text": plain substring matches in the pages' text,
// at most "maxResults" (1..200, default 50), not overlapping.
std::expected<nlohmann::json, std::string> search_pdf_text(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

}  // namespace morvane::documents
