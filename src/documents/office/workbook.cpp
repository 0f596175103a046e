/*
 * Holds the cell-level logic of a workbook in memory: building and searching a sheet's sparse
 * grid, turning cells and delimited fields into text or JSON, and carrying a workbook through JSON
 * and back. Cells enter a grid through add; finish then sorts them, drops duplicates and settles
 * the bounds, and at relies on that order for its binary search, so lookups belong after finish.
 * The two wire functions share a positional cell layout, and the reading one rebuilds its grids
 * through the same add and finish steps.
 */
#include "documents/office/workbook.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvane::documents {

namespace {

bool before(const PlacedCell& a, std::uint64_t row, std::uint64_t column) {
  return a.row < row || (a.row == row && a.column < column);
}

}  // namespace

const WorkbookCell* SheetGrid::at(std::uint64_t row, std::uint64_t column) const {
  const auto found = std::lower_bound(cells.begin(), cells.end(), std::pair{row, column},
                                      [](const PlacedCell& cell, const std::pair<std::uint64_t, std::uint64_t>& key) {
                                        return before(cell, key.first, key.second);
                                      });
  // lower_bound gives the first cell not before the key, which may be the end or a later cell, so
  // the position is compared again. The returned pointer refers into the vector and does not
  // survive a change to it.
  if (found == cells.end() || found->row != row || found->column != column) return nullptr;
  return &found->cell;
}

namespace {

// The formula plays no part here: a cell of kind empty that carries one is still not shown.
bool shown(const WorkbookCell& cell) {
  return cell.kind != WorkbookCell::Kind::empty && !(cell.kind == WorkbookCell::Kind::string && cell.text.empty());
}

// Grows a rectangle to take in one position. The first position sets both corners; without the
// flag, min against the initial 0 would pin the rectangle to row 0 and column 0. Positions (4, 2)
// and then (2, 5) give rows 2 to 4 and columns 2 to 5.
void include(bool& empty, std::uint64_t& first_row, std::uint64_t& first_column, std::uint64_t& last_row,
             std::uint64_t& last_column, std::uint64_t row, std::uint64_t column) {
  if (empty) {
    first_row = last_row = row;
    first_column = last_column = column;
    empty = false;
    return;
  }
  first_row = std::min(first_row, row);
  last_row = std::max(last_row, row);
  first_column = std::min(first_column, column);
  last_column = std::max(last_column, column);
}

}  // namespace

void SheetGrid::add(PlacedCell placed, const CellFilter* filter, std::size_t sheet) {
  // Without a filter the bounds wait for finish, which computes them after duplicates are
  // resolved.
  if (filter == nullptr) {
    cells.push_back(std::move(placed));
    return;
  }
  // Cells the filter drops are gone by the time finish runs, so the bounds must grow now, and this
  // flag tells finish to leave them alone.
  measured = true;
  if (placed.cell.kind != WorkbookCell::Kind::empty) {
    include(empty, first_row, first_column, last_row, last_column, placed.row, placed.column);
  }
  if (shown(placed.cell)) {
    include(shown_empty, shown_first_row, shown_first_column, shown_last_row, shown_last_column, placed.row,
            placed.column);
  }
  // This comes last because the move hands the cell's contents over; the bounds above and the
  // filter still have to read it. With no keep function nothing is stored.
  if (filter->keep && filter->keep(sheet, placed)) cells.push_back(std::move(placed));
}

void SheetGrid::finish() {
  // Writers store cells row by row: the sort is for the few that do not.
  const auto order = [](const PlacedCell& a, const PlacedCell& b) { return before(a, b.row, b.column); };
  // The sort must be stable: cells at equal positions stay in the order they were added, which is
  // how the loop below knows the later one.
  if (!std::ranges::is_sorted(cells, order)) std::ranges::stable_sort(cells, order);
  // A later cell at the same position replaces the earlier one. Compacted in
  // place: a cell moves only once an earlier one was dropped.
  std::size_t kept = 0;
  // Positions A, A, B show the compaction: the second A overwrites slot 0, then B at index 2 moves
  // to slot 1, and kept ends at 2.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    PlacedCell& cell = cells[i];
    // This test comes before the duplicate check, so a cell with neither value nor formula does
    // not wipe out an earlier one at its position.
    if (cell.cell.kind == WorkbookCell::Kind::empty && cell.cell.formula.empty()) continue;
    if (kept > 0 && cells[kept - 1].row == cell.row && cells[kept - 1].column == cell.column) {
      cells[kept - 1] = std::move(cell);
    } else {
      // When kept equals i the cell is already in place, and moving it onto itself could lose its
      // strings.
      if (kept != i) cells[kept] = std::move(cell);
      ++kept;
    }
  }
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(kept), cells.end());
  // Recomputing here would shrink measured bounds to the cells the filter kept.
  if (measured) return;
  empty = shown_empty = true;
  for (const PlacedCell& cell : cells) {
    if (cell.cell.kind != WorkbookCell::Kind::empty) {
      include(empty, first_row, first_column, last_row, last_column, cell.row, cell.column);
    }
    if (shown(cell.cell)) {
      include(shown_empty, shown_first_row, shown_first_column, shown_last_row, shown_last_column, cell.row,
              cell.column);
    }
  }
}

// Uses the position of the name as the index into sheets, so the two vectors must run in parallel.
// With duplicate names the first one answers. The pointer refers into this workbook and lives no
// longer than it does.
std::expected<const SheetGrid*, std::string> Workbook::sheet(std::string_view name) const {
  for (std::size_t i = 0; i < sheet_names.size(); ++i) {
    if (sheet_names[i] != name) continue;
    if (!sheets[i]) return std::unexpected(sheets[i].error());
    return &*sheets[i];
  }
  return std::unexpected(fmt::format(fmt::runtime(kUnknownSheet), name));
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of a double needs at most about 330 characters: 309 digits for the largest
  // values, and some 325 decimals for the smallest. The buffer therefore suffices and the error
  // code is not consulted.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string cell_text(const WorkbookCell& cell) {
  using Kind = WorkbookCell::Kind;
  switch (cell.kind) {
    case Kind::integer: return std::to_string(cell.integer);
    // A date-time comes out as its serial number, not as a calendar date.
    case Kind::floating:
    case Kind::date_time: return number_text(cell.number);
    case Kind::boolean: return cell.boolean ? "true" : "false";
    case Kind::string:
    case Kind::iso_date_time:
    case Kind::iso_duration:
    case Kind::error: return cell.text;
    case Kind::empty: return {};
  }
  return {};
}

nlohmann::json preview_cell_value(const WorkbookCell& cell) {
  using Kind = WorkbookCell::Kind;
  const std::string raw = cell_text(cell);
  switch (cell.kind) {
    case Kind::empty: return nullptr;
    case Kind::integer: return {{"raw", raw}, {"type", "number"}, {"value", cell.integer}};
    case Kind::floating:
      // JSON has no infinity or NaN, so the value becomes null while raw still says "inf", "-inf"
      // or "NaN".
      return {{"raw", raw},
              {"type", "number"},
              {"value", std::isfinite(cell.number) ? nlohmann::json(cell.number) : nlohmann::json(nullptr)}};
    case Kind::boolean: return {{"raw", raw}, {"type", "boolean"}, {"value", cell.boolean}};
    // Dates, durations and errors land here with strings: a date-time with serial 45000.5 gives
    // the text "45000.5", not a number.
    default: return {{"raw", raw}, {"type", "text"}, {"value", raw}};
  }
}

// Tries a 64-bit integer, then a double, then the two boolean words, and otherwise keeps the field
// as text. raw preserves the input exactly, so "007" has the value 7 and the raw text "007".
nlohmann::json cell_to_typed_value(std::string_view text) {
  const std::string raw(text);
  std::string_view body = text;
  const bool negative = body.starts_with('-');
  if (negative || body.starts_with('+')) body.remove_prefix(1);
  // The sign goes to from_chars only as a minus; a second sign is no number.
  const std::string_view signed_body = negative ? text : body;
  if (!body.empty() && std::ranges::all_of(body, [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t value = 0;
    const auto result = std::from_chars(signed_body.data(), signed_body.data() + signed_body.size(), value);
    // Digits too large for 64 bits fall through to the double branch: 9223372036854775808 is one
    // above the maximum and becomes a floating value.
    if (result.ec == std::errc() && result.ptr == signed_body.data() + signed_body.size()) {
      return {{"raw", raw}, {"type", "number"}, {"value", value}};
    }
  }
  // After the plus of "+-5" is removed, from_chars would read "-5" and accept it; this test leaves
  // such a field as text.
  if (!body.empty() && body.front() != '+' && body.front() != '-') {
    double value = 0;
    const auto result = std::from_chars(signed_body.data(), signed_body.data() + signed_body.size(), value);
    // An out-of-range result still consumed a well-formed number, so it is let through. The
    // parenthesis test keeps forms such as "nan(x)" as text, which from_chars can accept.
    if (result.ptr == signed_body.data() + signed_body.size() && result.ec != std::errc::invalid_argument &&
        body.find('(') == std::string_view::npos) {
      // from_chars leaves value untouched when out of range, so strtod decides between overflow
      // and underflow: "1e999" becomes infinity and then null, "1e-999" becomes a number at or
      // near zero. The copy supplies the terminator strtod needs.
      if (result.ec == std::errc::result_out_of_range) value = std::strtod(std::string(signed_body).c_str(), nullptr);
      return {{"raw", raw},
              {"type", "number"},
              {"value", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr)}};
    }
  }
  if (text == "true" || text == "false") return {{"raw", raw}, {"type", "boolean"}, {"value", text == "true"}};
  return {{"raw", raw}, {"type", "text"}, {"value", raw}};
}

std::string workbook_to_wire(const Workbook& workbook) {
  nlohmann::json sheets = nlohmann::json::array();
  for (const auto& sheet : workbook.sheets) {
    if (!sheet) {
      sheets.push_back({{"error", sheet.error()}});
      continue;
    }
    nlohmann::json cells = nlohmann::json::array();
    for (const PlacedCell& placed : sheet->cells) {
      const WorkbookCell& c = placed.cell;
      // workbook_from_wire reads these nine elements by index, and the kind travels as its
      // enumerator's number, so a change to the order of either must be made on both sides.
      cells.push_back(nlohmann::json::array({placed.row, placed.column, static_cast<int>(c.kind), c.integer, c.number,
                                             c.boolean, c.duration, c.text, c.formula}));
    }
    sheets.push_back({{"cells", std::move(cells)}});
  }
  // Cell text may hold invalid UTF-8, on which a strict dump would throw; the replace handler
  // writes a replacement character instead.
  return nlohmann::json{{"names", workbook.sheet_names}, {"date1904", workbook.date1904}, {"sheets", std::move(sheets)}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Workbook, std::string> workbook_from_wire(std::string_view wire, const CellFilter* filter) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an error text.
  const nlohmann::json value = nlohmann::json::parse(wire, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("unreadable helper output"));
  Workbook workbook;
  workbook.sheet_names = value.at("names").get<std::vector<std::string>>();
  workbook.date1904 = value.at("date1904").get<bool>();
  for (const nlohmann::json& sheet : value.at("sheets")) {
    if (sheet.contains("error")) {
      workbook.sheets.emplace_back(std::unexpected(sheet.at("error").get<std::string>()));
      continue;
    }
    SheetGrid grid;
    // Sheets that carry an error count too, so the index given to the filter matches the position
    // in sheet_names.
    const std::size_t index = workbook.sheets.size();
    for (const nlohmann::json& c : sheet.at("cells")) {
      PlacedCell placed{c[0].get<std::uint64_t>(), c[1].get<std::uint64_t>(), {}};
      placed.cell.kind = static_cast<WorkbookCell::Kind>(c[2].get<int>());
      placed.cell.integer = c[3].get<std::int64_t>();
      placed.cell.number = c[4].get<double>();
      placed.cell.boolean = c[5].get<bool>();
      placed.cell.duration = c[6].get<bool>();
      placed.cell.text = c[7].get<std::string>();
      placed.cell.formula = c[8].get<std::string>();
      grid.add(std::move(placed), filter, index);
    }
    grid.finish();
    workbook.sheets.emplace_back(std::move(grid));
  }
  // Workbook::sheet indexes sheets by the position of a name, so unequal counts could send it past
  // the end.
  if (workbook.sheets.size() != workbook.sheet_names.size()) {
    return std::unexpected(std::string("unreadable helper output"));
  }
  return workbook;
}

}  // namespace morvane::documents
