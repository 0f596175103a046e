#pragma once

// A worksheet part in the plain form writers emit, scanned without a
// general XML parser: inside sheetData only row, c, f, v and is/t elements,
// written without prefixes, entities, comments, white space or non-ASCII
// bytes. Such a part is read exactly as stream_sheet_cells reads it; any
// other part is declined and left to that reader.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/detail/office/workbook_readers.hpp"

namespace morvane::documents::detail {

// Gets each cell in document order; the cell is reused from call to call.
// Returning false stops the scan, which then declines.
using PlainCellVisitor = std::function<bool(std::uint64_t row, std::uint64_t column, const WorkbookCell& cell)>;

// True when the part is plain and well formed and every cell was visited;
// false when it was declined, possibly after some cells.
bool scan_plain_sheet_cells(std::string_view xml, const std::vector<std::string>& strings,
                            const std::vector<DateFormat>& styles, const PlainCellVisitor& visit);

}  // namespace morvane::documents::detail
