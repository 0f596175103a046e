#pragma once

// A worksheet part read as a stream of cells: no tree of the whole sheet is
// built, so what a read costs is the cells its caller keeps.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/detail/office/workbook_readers.hpp"

namespace morvane::documents::detail {

// Column and row of "C3", zero-based; false (and both left alone) when the
// text is not one.
bool parse_cell_reference(std::string_view text, std::uint64_t& row, std::uint64_t& column);

// The cell a <c> element stands for, from its type ("n" when absent), style
// index, values and `cell.formula`, set by the caller; false for none.
bool xlsx_cell_value(std::string_view type, std::uint64_t style, bool has_value, std::string_view value,
                     std::string_view inline_text, const std::vector<std::string>& strings,
                     const std::vector<DateFormat>& styles, WorkbookCell& cell);

// Calls `emit` with each cell of the sheet's data in document order.
std::expected<void, std::string> stream_sheet_cells(std::string_view xml, const std::vector<std::string>& strings,
                                                    const std::vector<DateFormat>& styles,
                                                    const std::function<void(PlacedCell)>& emit);

}  // namespace morvane::documents::detail
