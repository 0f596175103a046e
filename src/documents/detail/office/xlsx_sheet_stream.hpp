#pragma once

// A worksheet part read as a stream of cells: no tree of the whole sheet is
// built, so what a read costs is the cells its caller keeps.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/detail/office/workbook_readers.hpp"

namespace morvane::documents::detail {

// Calls `emit` with each cell of the sheet's data in document order.
std::expected<void, std::string> stream_sheet_cells(std::string_view xml, const std::vector<std::string>& strings,
                                                    const std::vector<DateFormat>& styles,
                                                    const std::function<void(PlacedCell)>& emit);

}  // namespace morvane::documents::detail
