#pragma once

// Steps the PDF reading operations share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "documents/pdf/detail/pdf_document.hpp"

namespace morvane::documents::detail {

// The page's text: CR turned into LF, white space cut from each line's end.
std::string pdf_page_text(const PdfDocument& document, std::uint32_t index);
std::string clean_page_text(std::string raw);

// {path, fileName, sizeBytes, checksumSha256, pageCount, title, ...}.
std::expected<nlohmann::json, std::string> pdf_document_info(const std::string& path, std::string_view bytes,
                                                             const PdfDocument& document);
// The same with the bytes' checksum already taken.
std::expected<nlohmann::json, std::string> pdf_document_info_with_checksum(const std::string& path,
                                                                           std::string checksum,
                                                                           const PdfDocument& document);

// 0, 90, 180 or 270, or none.
std::optional<int> page_rotation(const MorvanePdfPageInfo& info);
std::string_view page_orientation(const MorvanePdfPageInfo& info);

// An integer member that fits a signed 64-bit value; anything else is absent.
std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, const char* key);

}  // namespace morvane::documents::detail
