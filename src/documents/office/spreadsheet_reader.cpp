/*
 * Answers the spreadsheet tools with JSON: a summary of the sheets, a rectangular range or a text
 * search. Delimited text goes to its own reader; workbook formats are opened through one function
 * that takes a cell filter. A range read or a search with an empty query opens the workbook once
 * for the bounds and again for the wanted cells, while a search for a text needs one opening. Rows
 * and columns are counted from the first cell of a sheet's grid, not from the sheet's corner.
 */
#include "documents/office/a1_range.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "documents/office/workbook.hpp"
#include "utils/text.hpp"

#include <functional>
#include <optional>

namespace morvane::documents {

namespace {

// The names and grids run in parallel, so one index serves both. A sheet without a grid is still
// listed and counted, but by name alone.
nlohmann::json inspect(const Workbook& workbook) {
  nlohmann::json sheets = nlohmann::json::array();
  for (std::size_t i = 0; i < workbook.sheet_names.size(); ++i) {
    if (workbook.sheets[i]) {
      sheets.push_back({{"name", workbook.sheet_names[i]},
                        {"height", workbook.sheets[i]->height()},
                        {"width", workbook.sheets[i]->width()}});
    } else {
      sheets.push_back({{"name", workbook.sheet_names[i]}});
    }
  }
  return {{"sheetCount", workbook.sheet_names.size()}, {"sheets", std::move(sheets)}};
}

using WorkbookOpener = std::function<std::expected<Workbook, std::string>(const CellFilter&)>;

// Failures surface in a fixed order: opening, no worksheets, a malformed range, too many cells,
// then the sheet lookup. A sheet argument that is not a string selects the first sheet.
ReaderResult read_range(const WorkbookOpener& open, const nlohmann::json& arguments) {
  std::optional<std::string> asked;
  if (arguments.is_object() && arguments.contains("sheet") && arguments["sheet"].is_string()) {
    asked = arguments["sheet"].get<std::string>();
  }
  // The asked sheet, or the first; no other is read.
  const auto wanted = [&](std::size_t index, std::string_view name) { return asked ? name == *asked : index == 0; };
  auto measured = open(CellFilter{.read = wanted, .keep = {}});
  if (!measured) return std::unexpected(std::move(measured.error()));
  std::string sheet_name;
  if (asked) {
    sheet_name = *asked;
  } else if (measured->sheet_names.empty()) {
    return std::unexpected(std::string(kNoWorksheets));
  } else {
    sheet_name = measured->sheet_names.front();
  }
  const bool has_range = arguments.is_object() && arguments.contains("range") && arguments["range"].is_string();
  // Without a string the range is A1, a single cell. Parsed rows and columns start at zero, and
  // both ends are included.
  auto range = parse_a1_range(has_range ? arguments["range"].get<std::string>() : "A1");
  if (!range) return std::unexpected(std::move(range.error()));
  if (auto count = checked_cell_count(*range); !count) return std::unexpected(std::move(count.error()));
  auto bounds = measured->sheet(sheet_name);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  // Declared outside the block because the sheet pointer refers into it after the second opening.
  // For an empty grid the pointer stays on the measured workbook.
  Workbook workbook;
  const SheetGrid* sheet = *bounds;
  if (!sheet->empty) {
    // The range is in the grid's frame: A1 is the grid's first cell.
    const std::uint64_t top = sheet->first_row, left = sheet->first_column;
    // Placed cells carry sheet positions, so the range is shifted by the grid's origin. With an
    // origin at row 4, column 2, the range B2:C3 keeps rows 5 to 6 and columns 3 to 4.
    auto kept = open(CellFilter{.read = wanted, .keep = [&](std::size_t, const PlacedCell& placed) {
                                  return placed.row >= top + range->start_row && placed.row <= top + range->end_row &&
                                         placed.column >= left + range->start_column &&
                                         placed.column <= left + range->end_column;
                                }});
    if (!kept) return std::unexpected(std::move(kept.error()));
    workbook = std::move(*kept);
    auto again = workbook.sheet(sheet_name);
    if (!again) return std::unexpected(std::move(again.error()));
    // The lookups below take their origin from this second grid, so the filtered opening has to
    // report the same first row and column as the first.
    sheet = *again;
  }
  const SheetGrid& grid = *sheet;
  nlohmann::json rows = nlohmann::json::array();
  // The output has the shape asked for, whatever the sheet holds: A1:C2 on an empty grid gives two
  // rows of three nulls.
  for (std::uint64_t r = range->start_row; r <= range->end_row; ++r) {
    nlohmann::json cells = nlohmann::json::array();
    for (std::uint64_t c = range->start_column; c <= range->end_column; ++c) {
      // The grid's frame: A1 is the grid's first cell.
      const WorkbookCell* cell =
          grid.empty || r >= grid.height() || c >= grid.width() ? nullptr : grid.at(grid.first_row + r, grid.first_column + c);
      cells.push_back(cell != nullptr ? preview_cell_value(*cell) : nlohmann::json(nullptr));
    }
    rows.push_back(std::move(cells));
  }
  return nlohmann::json{
      {"sheet", sheet_name},
      {"range", arguments.is_object() && arguments.contains("range") ? arguments["range"] : nlohmann::json(nullptr)},
      {"rows", std::move(rows)}};
}

// A search's query as the arguments give it.
struct CellQuery {
  std::string text;  // lower-cased unless the search is case-sensitive
  bool case_sensitive = false;

  // A missing or non-string query leaves the text empty, which the search treats as matching every
  // position. Case matters only when caseSensitive is the boolean true.
  explicit CellQuery(const nlohmann::json& arguments) {
    if (arguments.is_object() && arguments.contains("query") && arguments["query"].is_string())
      text = arguments["query"].get<std::string>();
    case_sensitive = arguments.is_object() && arguments.contains("caseSensitive") &&
                     arguments["caseSensitive"].is_boolean() && arguments["caseSensitive"].get<bool>();
    if (!case_sensitive) text = unicode_lower(text);
  }
  // A substring test: without case, "Tot" finds "Subtotal"; with case it does not.
  bool matches(const std::string& raw) const {
    return (case_sensitive ? raw : unicode_lower(raw)).find(text) != std::string::npos;
  }
};

// Expects a workbook that search_cells loaded with the same arguments. The limit covers all sheets
// together, so a full first sheet leaves no room for the later ones.
nlohmann::json search(const Workbook& workbook, const nlohmann::json& arguments) {
  const CellQuery query(arguments);
  const std::uint64_t max_results = bounded_count(arguments, "maxResults", 200, 50);
  nlohmann::json results = nlohmann::json::array();
  // Takes offsets from zero and reports them from one: sheet row 4 in a grid starting at row 2 has
  // offset 2 and is reported as row 3.
  const auto hit = [&](const std::string& sheet, std::uint64_t row, std::uint64_t column, std::string raw) {
    results.push_back({{"sheet", sheet}, {"row", row + 1}, {"column", column + 1}, {"raw", std::move(raw)}});
  };
  for (std::size_t i = 0; i < workbook.sheet_names.size() && results.size() < max_results; ++i) {
    if (!workbook.sheets[i] || workbook.sheets[i]->empty) continue;
    const SheetGrid& grid = *workbook.sheets[i];
    if (query.text.empty()) {
      // Every cell matches, empty ones included, in row-major order.
      for (std::uint64_t r = 0; r < grid.height() && results.size() < max_results; ++r) {
        for (std::uint64_t c = 0; c < grid.width() && results.size() < max_results; ++c) {
          const WorkbookCell* cell = grid.at(grid.first_row + r, grid.first_column + c);
          hit(workbook.sheet_names[i], r, c, cell != nullptr ? cell_text(*cell) : std::string());
        }
      }
      continue;
    }
    for (const PlacedCell& placed : grid.cells) {
      if (results.size() >= max_results) break;
      std::string raw = cell_text(placed.cell);
      if (!query.matches(raw)) continue;
      hit(workbook.sheet_names[i], placed.row - grid.first_row, placed.column - grid.first_column, std::move(raw));
    }
  }
  return {{"results", std::move(results)}};
}

// The workbook with the cells a search can report: those matching the query,
// or for an empty query the first positions of each sheet's grid.
std::expected<Workbook, std::string> search_cells(const WorkbookOpener& open, const nlohmann::json& arguments) {
  const CellQuery query(arguments);
  // A text can be tested on each cell alone, in one opening. An empty query selects by position,
  // which needs the bounds first.
  if (!query.text.empty()) {
    return open(CellFilter{.read = {}, .keep = [&](std::size_t, const PlacedCell& placed) {
                             return query.matches(cell_text(placed.cell));
                           }});
  }
  auto measured = open(CellFilter{});
  if (!measured) return measured;
  // These limits must stay equal to those in search; if search allowed more, it would report
  // filled cells past this cut as empty.
  const std::uint64_t max_results = bounded_count(arguments, "maxResults", 200, 50);
  return open(CellFilter{.read = {}, .keep = [&](std::size_t index, const PlacedCell& placed) {
                           if (index >= measured->sheets.size() || !measured->sheets[index]) return false;
                           const SheetGrid& grid = *measured->sheets[index];
                           if (grid.empty || placed.row < grid.first_row || placed.column < grid.first_column) return false;
                           const std::uint64_t row = placed.row - grid.first_row;
                           // Keeps a cell by its row-major index. With width 4 and a limit of 10,
                           // row 2, column 1 has index 9 and is kept; column 2 has index 10 and is
                           // dropped. The row test comes first to bound the product.
                           return row < max_results && row * grid.width() + (placed.column - grid.first_column) < max_results;
                         }});
}

}  // namespace

ReaderResult spreadsheet_basic_reader(const OfficeSource& source, const DetectedOfficeFile& file,
                                      std::string_view tool_id, const nlohmann::json& arguments) {
  if (file.format == "csv" || file.format == "tsv") return read_delimited_text(source, file, tool_id, arguments);
  if (file.format != "xlsx" && file.format != "xlsb" && file.format != "xls" && file.format != "ods") {
    return std::unexpected(std::string(kExpectedSpreadsheet));
  }
  // A first reading takes the bounds only; a second, where needed, keeps the
  // cells the call asks for.
  const auto open = [&](const CellFilter& filter) { return open_workbook(file.format, source.path, source.bytes, &filter); };
  nlohmann::json output;
  if (tool_id == "internal.spreadsheet_basic.inspect") {
    auto workbook = open(CellFilter{});
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    output = inspect(*workbook);
  } else if (tool_id == "internal.spreadsheet_basic.search") {
    auto workbook = search_cells(open, arguments);
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    output = search(*workbook, arguments);
  } else {
    // Any other tool id is treated as a range read, so a new tool needs its own branch above.
    auto range = read_range(open, arguments);
    if (!range) return std::unexpected(std::move(range.error()));
    output = std::move(*range);
  }
  return reader_result_metadata(file, std::move(output), true, {});
}

}  // namespace morvane::documents
