#pragma once

// Creation of an XLSX workbook from a validated request, proved by reading
// the written bytes back before they are handed on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/office/spreadsheet_request.hpp"

namespace morvane::documents {

struct CreatedWorkbook {
  std::string filename;
  std::string bytes;
  std::vector<std::string> notes;
  nlohmann::json validation;
};

// The whole operation behind "internal.spreadsheet.create". The writer only
// writes files: it works through a private file in `scratch_folder` that is
// removed before this returns, on every path.
std::expected<CreatedWorkbook, std::string> create_spreadsheet(nlohmann::json arguments,
                                                               const std::filesystem::path& scratch_folder);

// The width a cell counts for its column's width and wrapping.
std::size_t cell_display_width(const nlohmann::json& cell);
// The width of a column not given one: its widest text plus 2, within 12 to 60.
double default_column_width(const SheetSpec& sheet, std::size_t column);
std::uint32_t parse_hex_color(std::string_view color);

// The read-back: the written workbook holds the sheets, headers and cells asked for.
std::expected<void, std::string> validate_written_workbook(std::string_view bytes, const std::vector<SheetSpec>& sheets);

}  // namespace morvane::documents
