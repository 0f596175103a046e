#pragma once

// The Google Sheets tools: spreadsheet metadata, a bounded block of rows of
// one sheet with paging, and a write of a block of cells.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::web {

inline constexpr std::string_view kInvalidSheetColumn = "Invalid sheet column '{}'.";
inline constexpr std::string_view kSheetValuesNotArray = "values must be a two-dimensional array.";

tools::ToolDescriptor get_spreadsheet_tool_definition();
tools::ToolDescriptor get_sheet_values_tool_definition();
tools::ToolDescriptor update_sheet_values_tool_definition();

// Column letters, trimmed and upper-cased ("aa" gives "AA").
std::expected<std::string, std::string> parse_sheet_column(std::string_view text);

std::expected<nlohmann::json, std::string> google_sheets_get_spreadsheet(std::string_view access_token,
                                                                         std::string_view spreadsheet_id);

std::expected<nlohmann::json, std::string> google_sheets_get_values(
    std::string_view access_token, std::string_view spreadsheet_id, const std::string& sheet_name,
    std::optional<std::uint64_t> start_row, std::optional<std::uint64_t> row_limit,
    std::optional<std::string> start_column, std::optional<std::string> end_column);

std::expected<nlohmann::json, std::string> google_sheets_update_values(std::string_view access_token,
                                                                       std::string_view spreadsheet_id,
                                                                       const std::string& range, nlohmann::json values,
                                                                       std::optional<std::string> value_input_option);

}  // namespace morvane::web
