#pragma once

// A workbook read whole into memory: its sheet names in workbook order and,
// for each sheet, its valued cells or why the sheet cannot be read. The
// readers behind it are ours for xlsx, xlsb and ods and libfreexl, in a
// helper process, for xls.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::documents {

struct WorkbookCell {
  enum class Kind { empty, integer, floating, string, boolean, date_time, iso_date_time, iso_duration, error };
  Kind kind = Kind::empty;
  std::int64_t integer = 0;
  double number = 0;       // floating; the serial day of a date-time
  bool boolean = false;
  bool duration = false;   // a date-time that measures a span
  std::string text;        // string, ISO texts, error literal
  std::string formula;     // the cell's formula as stored, when it has one
};

struct PlacedCell {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  WorkbookCell cell;
};

struct SheetGrid;

// What a reader keeps of a workbook. A sheet `read` refuses is not read (it
// stays an empty grid); of a sheet read, the bounds count every cell while
// only the cells `keep` accepts are stored, so memory follows what the
// caller asks for, not the sheet's size. Either function may be empty:
// every sheet, no cell.
struct CellFilter {
  std::function<bool(std::size_t sheet, std::string_view name)> read;
  std::function<bool(std::size_t sheet, const PlacedCell& placed)> keep;

  bool reads(std::size_t sheet, std::string_view name) const { return !read || read(sheet, name); }
};

// The smallest rectangle holding every cell with a value, in the sheet's
// own frame; the cells in row-major order. A formula cell without a value
// is kept for its formula but widens no bound.
struct SheetGrid {
  bool empty = true;
  std::uint64_t first_row = 0;
  std::uint64_t first_column = 0;
  std::uint64_t last_row = 0;
  std::uint64_t last_column = 0;
  std::vector<PlacedCell> cells;
  // The bounds of the cells a preview shows: those not empty and not an
  // empty text.
  bool shown_empty = true;
  std::uint64_t shown_first_row = 0, shown_first_column = 0, shown_last_row = 0, shown_last_column = 0;
  // Bounds taken as cells were added, over cells that may not all be kept.
  bool measured = false;

  std::uint64_t height() const { return empty ? 0 : last_row - first_row + 1; }
  std::uint64_t width() const { return empty ? 0 : last_column - first_column + 1; }
  // The cell at a sheet position; none for a position without one.
  const WorkbookCell* at(std::uint64_t row, std::uint64_t column) const;
  // Adds a cell read from the sheet: all of them without a filter, else
  // those the filter keeps, the bounds counting each.
  void add(PlacedCell placed, const CellFilter* filter, std::size_t sheet);
  // Sorts the cells and sets the bounds from the valued ones, unless they
  // were measured as cells were added.
  void finish();
};

struct Workbook {
  std::vector<std::string> sheet_names;
  std::vector<std::expected<SheetGrid, std::string>> sheets;
  bool date1904 = false;

  // The sheet of that exact name, or the reader's text for an unknown name.
  std::expected<const SheetGrid*, std::string> sheet(std::string_view name) const;
};

inline constexpr std::string_view kUnknownSheet = "Sheet '{}' does not exist in the workbook.";

// Opens a workbook of format xlsx, xlsb, ods or xls; `path` is the file the
// bytes came from (the xls reader opens it itself).
std::expected<Workbook, std::string> open_workbook(std::string_view format, const std::string& path,
                                                   std::string_view bytes, const CellFilter* filter = nullptr);

// The cell's text: shortest round-trip decimals without exponent, "true" or
// "false", the text itself, empty for an empty cell.
std::string cell_text(const WorkbookCell& cell);
// {"raw", "type", "value"} of a workbook cell; null for an empty one.
nlohmann::json preview_cell_value(const WorkbookCell& cell);
// The same for a field of delimited text.
nlohmann::json cell_to_typed_value(std::string_view text);
// The float as shortest round-trip decimals without exponent.
std::string number_text(double value);

// A workbook held in memory, its format (xlsx, xlsb or ods) told by the
// package's content; for a check of a workbook just written.
std::expected<Workbook, std::string> open_workbook_bytes(std::string_view bytes);

// For the helper process: a workbook as compact JSON and back.
std::string workbook_to_wire(const Workbook& workbook);
std::expected<Workbook, std::string> workbook_from_wire(std::string_view wire, const CellFilter* filter = nullptr);

}  // namespace morvane::documents
