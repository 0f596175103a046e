#pragma once

// Page selections of the page editing tools ("1-3, 5"), and copying and
// rotating pages with them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::documents {

inline constexpr const char* kInvalidPageNumber = "Invalid page number '{}'.";
inline constexpr const char* kPageOutsideRange = "Page number {} is outside the document range 1-{}.";
inline constexpr const char* kPageRangeReversed = "Invalid page range '{}': start is after end.";
inline constexpr const char* kEmptyPageSelection = "Page selection did not include any pages.";
inline constexpr const char* kInvalidRotation = "rotatePages values must be one of 0, 90, 180, or 270 degrees.";

using PageList = std::vector<std::uint64_t>;  // 1-based, in order, repeats kept

std::expected<std::uint64_t, std::string> parse_page_number(std::string_view text, std::uint64_t page_count);
// Never empty on success.
std::expected<PageList, std::string> parse_page_range(std::string_view selection, std::uint64_t page_count);
// "reorderPages", else "keepPages", else all pages without "removePages"
// (only text members count); may be empty.
std::expected<PageList, std::string> select_pdf_pages(const nlohmann::json& arguments, std::uint64_t page_count);

// One "rotatePages" member: the pages and the clockwise quarter turns they get.
struct PageRotation {
  PageList pages;
  int quarter_turns = 0;
};
// The members of "rotatePages" in name order, checked against the page count
// of the result; members after a failing one are not looked at.
std::expected<std::vector<PageRotation>, std::string> parse_page_rotations(const nlohmann::json& arguments,
                                                                           std::uint64_t page_count);

}  // namespace morvane::documents
