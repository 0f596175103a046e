/*
 * Reads a workbook back after writing and compares it with the sheets that were requested. A quick
 * pass streams each sheet's cells past a cursor over the requested places without building a grid;
 * it can only confirm success. Whatever it cannot confirm goes to a full read, which decides the
 * result and words the error. Both passes share the same comparisons for headers and cells, so
 * they agree on what counts as a match.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/workbook_readers.hpp"
#include "documents/detail/office/xlsx_plain_sheet.hpp"
#include "documents/office/spreadsheet_texts.hpp"
#include "documents/office/spreadsheet_writer.hpp"
#include "documents/office/workbook.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

using Kind = WorkbookCell::Kind;

// Lets "=A1+B1" and "A1+B1" compare as the same formula, whichever side stores the sign.
std::string_view without_leading_equals(std::string_view formula) {
  while (formula.starts_with('=')) formula.remove_prefix(1);
  return formula;
}

// Whether a requested cell survived; `cell` is none outside the used cells.
std::expected<bool, std::string> cell_matches(const nlohmann::json& wanted, const WorkbookCell* cell) {
  // A missing cell is treated as an empty one, so a requested null matches both.
  const Kind kind = cell != nullptr ? cell->kind : Kind::empty;
  if (wanted.is_null()) return kind == Kind::empty;
  if (wanted.is_boolean()) return kind == Kind::boolean && cell->boolean == wanted.get<bool>();
  if (wanted.is_number()) {
    const double e = wanted.get<double>();
    double x = 0;
    if (kind == Kind::integer) {
      x = static_cast<double>(cell->integer);
    } else if (kind == Kind::floating) {
      x = cell->number;
    } else {
      return false;
    }
    // The tolerance is relative above magnitude 1 and a fixed 1e-9 below it: for 2000000 a
    // difference up to 0.002 passes, for 0.5 up to 0.000000001.
    return std::abs(x - e) <= std::max(std::abs(e), 1.0) * 1e-9;
  }
  if (wanted.is_string()) {
    const auto& text = wanted.get_ref<const std::string&>();
    // A requested empty text may come back as no cell at all or as an empty string cell; both
    // pass.
    if (text.empty()) return kind == Kind::empty || (kind == Kind::string && cell->text.empty());
    return kind == Kind::string && cell->text == text;
  }
  TaggedCell storage;
  auto tagged = view_tagged_cell(wanted, storage);
  // A value that cannot be read as a tagged cell is an error with its own text, distinct from a
  // cell that differs.
  if (!tagged) return std::unexpected(fmt::format(fmt::runtime(kValidationFailed), tagged.error()));
  // Formulas are compared by their text; the value stored beside one is not looked at.
  if (tagged->kind == "formula")
    return cell != nullptr && !cell->formula.empty() &&
           without_leading_equals(cell->formula) == without_leading_equals(tagged->value);
  // For the other tagged kinds just the kind of the cell is compared, a plain floating number
  // included.
  return kind == Kind::floating || kind == Kind::date_time || kind == Kind::iso_date_time;
}

bool header_matches(const std::string& header, const WorkbookCell* cell) {
  return cell != nullptr && cell->kind == Kind::string && cell->text == header;
}

// The requested cells compared as a plain sheet streams by in row-major
// order. It stops at a cell out of order or one that differs: the verdict
// and its text are then the full read's.
class StreamedSheetCheck {
 public:
  explicit StreamedSheetCheck(const SheetSpec& spec) : spec_(spec) {}

  // Takes the next streamed cell, and returns false to stop. The cursor (row_, column_) is the
  // next requested place to settle; row 0 is the header and row r is spec_.rows[r - 1]. If A1 is
  // followed by C1, absent_before finds the header for B1 without a cell and the check stops.
  bool visit(std::uint64_t row, std::uint64_t column, const WorkbookCell& cell) {
    // A repeated or backward position cannot be settled, as the cursor has moved past it; the full
    // read sorts the cells and lets the last duplicate win.
    if (started_ && (row < last_row_ || (row == last_row_ && column <= last_column_))) return false;
    started_ = true;
    last_row_ = row;
    last_column_ = column;
    if (!absent_before(row, column)) return false;
    // The cell lies outside the requested places, so it is ignored, as the full read ignores it.
    if (row_ != row || column_ != column || column_ >= width(row_)) return true;
    if (!matches(&cell)) return false;
    ++column_;
    return true;
  }

  // Data rows are numbered from 1 to rows.size(), so one row further settles all the places left
  // after the last streamed cell.
  bool finish() { return absent_before(spec_.rows.size() + 1, 0); }

 private:
  std::size_t width(std::uint64_t row) const {
    return row == 0 ? spec_.columns.size() : spec_.rows[row - 1].size();
  }

  // Every requested place before (row, column) holds no cell.
  bool absent_before(std::uint64_t row, std::uint64_t column) {
    while (row_ <= spec_.rows.size() && (row_ < row || (row_ == row && column_ < column))) {
      // Rows may differ in length, and a row of width 0 is stepped over here as well.
      if (column_ >= width(row_)) {
        ++row_;
        column_ = 0;
        continue;
      }
      if (!matches(nullptr)) return false;
      ++column_;
    }
    return true;
  }

  bool matches(const WorkbookCell* cell) const {
    if (row_ == 0) return header_matches(spec_.columns[column_].header, cell);
    const auto matched = cell_matches(spec_.rows[row_ - 1][column_], cell);
    // An error from cell_matches counts as a mismatch, leaving the full read to report its text.
    return matched && *matched;
  }

  const SheetSpec& spec_;
  std::uint64_t row_ = 0, column_ = 0;
  bool started_ = false;
  std::uint64_t last_row_ = 0, last_column_ = 0;
};

// The check without building the workbook: true only where the full read
// below finds nothing to report.
bool plainly_round_trips(std::string_view bytes, const std::vector<SheetSpec>& sheets) {
  auto package = detail::OfficePackage::open(bytes);
  if (!package || !package->contains("xl/workbook.xml")) return false;
  auto read = detail::read_xlsx_sheets(*package);
  if (!read || read->names.size() != sheets.size()) return false;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    if (read->names[s] != sheets[s].name) return false;
  }
  for (const SheetSpec& spec : sheets) {
    // The names were matched above, so the search succeeds. It takes the first match, as
    // Workbook::sheet does.
    const auto index = static_cast<std::size_t>(std::ranges::find(read->names, spec.name) - read->names.begin());
    if (read->parts[index].empty()) return false;
    auto xml = package->read(read->parts[index]);
    if (!xml || !check_utf8(*xml)) return false;
    StreamedSheetCheck check(spec);
    const bool scanned = detail::scan_plain_sheet_cells(
        *xml, read->strings, read->styles,
        [&](std::uint64_t row, std::uint64_t column, const WorkbookCell& cell) { return check.visit(row, column, cell); });
    // finish must follow a complete scan: without it, requested cells missing from the end of the
    // sheet would go unnoticed.
    if (!scanned || !check.finish()) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_written_workbook(std::string_view bytes, const std::vector<SheetSpec>& sheets) {
  // A false result is no verdict; it just means the full read has to decide.
  if (plainly_round_trips(bytes, sheets)) return {};
  const auto failed = [](std::string_view why) {
    return std::unexpected(fmt::format(fmt::runtime(kValidationFailed), why));
  };
  auto workbook = open_workbook_bytes(bytes);
  if (!workbook) return failed(workbook.error());
  if (workbook->sheet_names.size() != sheets.size()) return std::unexpected(std::string(kSheetNamesChanged));
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    // Names are compared position by position, so a changed order fails as well as a changed name.
    if (workbook->sheet_names[s] != sheets[s].name) return std::unexpected(std::string(kSheetNamesChanged));
  }
  for (const SheetSpec& spec : sheets) {
    auto grid = workbook->sheet(spec.name);
    if (!grid) return failed(grid.error());
    const SheetGrid& sheet = **grid;
    // Every header is non-blank, so the used cells begin at A1.
    for (std::size_t k = 0; k < spec.columns.size(); ++k) {
      const WorkbookCell* cell = sheet.empty ? nullptr : sheet.at(0, k);
      if (!header_matches(spec.columns[k].header, cell))
        return std::unexpected(fmt::format(fmt::runtime(kHeaderChanged), spec.name, k + 1));
    }
    for (std::size_t r = 0; r < spec.rows.size(); ++r) {
      for (std::size_t c = 0; c < spec.rows[r].size(); ++c) {
        auto matches = cell_matches(spec.rows[r][c], sheet.at(r + 1, c));
        if (!matches) return std::unexpected(std::move(matches.error()));
        // Data starts below the header, so rows[0] sits at grid row 1 and is reported as row 2;
        // the column likewise counts from 1 in the message.
        if (!*matches) return std::unexpected(fmt::format(fmt::runtime(kCellChanged), spec.name, r + 2, c + 1));
      }
    }
  }
  return {};
}

}  // namespace morvane::documents
