/*
 * Builds previews for the workspace pane: it detects the format of the bytes, hands documents and
 * presentations to their readers, and reads spreadsheets itself. Delimited text and workbooks are
 * both reduced to a populated rectangle and a function that gives the value at a position, and one
 * shared routine cuts the window and works out the ranges that page it. A workbook is read first
 * for its bounds and, when it has cells and a usable range, again for the window's cells. Rows and
 * columns count from zero inside; only the answer counts from one.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "documents/office/a1_range.hpp"
#include "documents/office/delimited_records.hpp"
#include "documents/office/office_preview.hpp"
#include "documents/office/office_texts.hpp"
#include "file_access/pinned_open.hpp"

namespace morvane::documents {

namespace {

// A window holds at most 100 * 26 = 2,600 cells, whatever size of range is asked for.
constexpr std::uint64_t kWindowRows = 100;
constexpr std::uint64_t kWindowColumns = 26;

// Stops at the largest value instead of wrapping, so a window near the end of the number range
// cannot get a last row before its first.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
// Subtraction that stops at 0, for paging back from a window that starts less than a page in.
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Zero-based, with both ends included: a single cell has equal first and last values. Code that
// walks or clamps to it relies on first never exceeding last.
struct Rectangle {
  std::uint64_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  std::string text() const { return format_a1_range(first_row, first_column, last_row, last_column); }
};

// A missing key and a value that is not a string both count as not asked, so {"sheet": 3} previews
// the default sheet.
std::optional<std::string> option_text(const nlohmann::json& options, const char* key) {
  if (!options.is_object()) return std::nullopt;
  const auto found = options.find(key);
  if (found == options.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The window and its navigation over the populated range; `value_at` gives
// the value of a sheet position.
ReaderResult read_preview_window(const std::vector<std::string>& sheets, const std::string& sheet,
                                 const std::optional<Rectangle>& populated, const nlohmann::json& options,
                                 const std::function<nlohmann::json(std::uint64_t, std::uint64_t)>& value_at) {
  // Only the start of the range places the window. Its end is still parsed and counted, so a
  // malformed or oversized range is an error even on an empty sheet.
  std::optional<A1Range> asked;
  if (auto range = option_text(options, "range")) {
    auto parsed = parse_a1_range(*range);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto count = checked_cell_count(*parsed); !count) return std::unexpected(std::move(count.error()));
    asked = *parsed;
  }
  nlohmann::json output = {{"sheets", sheets}, {"sheet", sheet}};
  // An empty sheet answers with the same keys as a filled one, so a caller needs no separate shape
  // for it.
  if (!populated) {
    output.update({{"rows", nlohmann::json::array()},
                   {"columns", nlohmann::json::array()},
                   {"range", nullptr},
                   {"populatedRange", nullptr},
                   {"startRow", 1},
                   {"startColumn", 1},
                   {"truncated", false},
                   {"navigation", nlohmann::json::object()}});
    return output;
  }
  const Rectangle& p = *populated;
  Rectangle w;
  // A start outside the populated cells moves to the nearest populated row and column. With rows 0
  // to 249 filled, a request for row 500 starts at 249 and shows that one row.
  w.first_row = asked ? std::clamp(asked->start_row, p.first_row, p.last_row) : p.first_row;
  w.first_column = asked ? std::clamp(asked->start_column, p.first_column, p.last_column) : p.first_column;
  w.last_row = std::min(p.last_row, saturating_add(w.first_row, kWindowRows - 1));
  w.last_column = std::min(p.last_column, saturating_add(w.first_column, kWindowColumns - 1));
  nlohmann::json rows = nlohmann::json::array();
  for (std::uint64_t r = w.first_row; r <= w.last_row; ++r) {
    nlohmann::json cells = nlohmann::json::array();
    // Cells go out row by row and gaps are filled by value_at, so each row has as many entries as
    // there are column letters.
    for (std::uint64_t c = w.first_column; c <= w.last_column; ++c) cells.push_back(value_at(r, c));
    rows.push_back(std::move(cells));
  }
  nlohmann::json columns = nlohmann::json::array();
  for (std::uint64_t c = w.first_column; c <= w.last_column; ++c) columns.push_back(column_letters(c));
  // True when populated cells lie beyond any of the four sides, so a last page is truncated too if
  // others precede it.
  const bool truncated = p.first_row < w.first_row || p.first_column < w.first_column ||
                         saturating_add(w.first_row, kWindowRows - 1) < p.last_row || w.last_column < p.last_column;
  // A direction stays null when nothing populated lies that way; otherwise it holds a range that
  // can be passed back as "range".
  nlohmann::json navigation = {
      {"previousRows", nullptr}, {"nextRows", nullptr}, {"previousColumns", nullptr}, {"nextColumns", nullptr}};
  const std::uint64_t page_last_column = std::min(p.last_column, saturating_add(w.first_column, kWindowColumns - 1));
  if (p.first_row < w.first_row) {
    // Going back gives a full page where it can. From row 150 it is rows 50 to 149; from row 30 it
    // is 0 to 99, which overlaps the current window rather than showing 30 rows alone.
    const std::uint64_t first = std::max(floor_sub(w.first_row, kWindowRows), p.first_row);
    navigation["previousRows"] =
        Rectangle{first, w.first_column, std::min(p.last_row, saturating_add(first, kWindowRows - 1)), page_last_column}.text();
  }
  if (saturating_add(w.first_row, kWindowRows - 1) < p.last_row) {
    // This branch means the window is a full 100 rows, so the next one starts right after it: with
    // rows 0 to 249 filled, 0 to 99 leads to 100 to 199, then to 200 to 249.
    navigation["nextRows"] = Rectangle{w.last_row + 1, w.first_column,
                                       std::min(p.last_row, saturating_add(w.last_row, kWindowRows)), page_last_column}
                                 .text();
  }
  if (p.first_column < w.first_column) {
    // The same step back by 26 columns, with the rows kept: a window starting at AA goes back to A
    // through Z.
    const std::uint64_t first = std::max(floor_sub(w.first_column, kWindowColumns), p.first_column);
    navigation["previousColumns"] =
        Rectangle{w.first_row, first, w.last_row, std::min(p.last_column, saturating_add(first, kWindowColumns - 1))}.text();
  }
  if (w.last_column < p.last_column) {
    navigation["nextColumns"] = Rectangle{w.first_row, w.last_column + 1, w.last_row,
                                          std::min(p.last_column, saturating_add(w.last_column, kWindowColumns))}
                                    .text();
  }
  output.update({{"rows", std::move(rows)},
                 {"columns", std::move(columns)},
                 {"range", w.text()},
                 {"populatedRange", p.text()},
                 {"startRow", w.first_row + 1},
                 {"startColumn", w.first_column + 1},
                 {"truncated", truncated},
                 {"navigation", std::move(navigation)}});
  return output;
}

// Delimited text is treated as a workbook with the single sheet "Sheet1"; asking for another sheet
// is the same error as in a real workbook.
ReaderResult preview_delimited(const OfficeSource& source, const DetectedOfficeFile& file,
                               const nlohmann::json& options) {
  auto decoded = decode_text_encoding(source.bytes, std::nullopt);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::string& text = decoded->first;
  // The empty object keeps the preview's options away from this choice, so the delimiter depends
  // on the text and the format alone.
  const char delimiter = choose_delimiter(text, file.format, nlohmann::json::object());
  auto records = split_delimited(text, delimiter, kDelimitedRecordLimit);
  if (!records) return std::unexpected(std::move(records.error()));
  // Reaching the limit already refuses the file, rather than showing part of it as if it were the
  // whole.
  if (records->rows.size() >= kDelimitedRecordLimit) return std::unexpected(std::string(kDelimitedPreviewLimit));
  if (auto sheet = option_text(options, "sheet"); sheet && *sheet != "Sheet1") {
    return std::unexpected(fmt::format(fmt::runtime(kWorksheetNotFound), *sheet));
  }
  const auto& rows = records->rows;
  std::optional<Rectangle> populated;
  // Empty fields do not count as populated. Rows come in ascending order, so the first hit fixes
  // first_row and the latest sets last_row, while columns may grow either way: a field at row 0,
  // column 1 and one at row 1, column 0 give rows 0 to 1 and columns 0 to 1.
  for (std::uint64_t r = 0; r < rows.size(); ++r) {
    for (std::uint64_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty()) continue;
      if (!populated) populated = Rectangle{r, c, r, c};
      populated->first_column = std::min(populated->first_column, c);
      populated->last_column = std::max(populated->last_column, c);
      populated->last_row = r;
    }
  }
  auto output = read_preview_window({"Sheet1"}, "Sheet1", populated, options, [&](std::uint64_t r, std::uint64_t c) {
    // Records may differ in length, so a position inside the rectangle can lie past the end of its
    // row; it shows as null, like an empty field.
    if (r >= rows.size() || c >= rows[r].size() || rows[r][c].empty()) return nlohmann::json(nullptr);
    return cell_to_typed_value(rows[r][c]);
  });
  if (!output) return output;
  return reader_result_metadata(file, std::move(*output), true, {});
}

// Calendar parts of a serial day in the spreadsheet convention.
std::string date_display(double serial, bool date1904) {
  // The whole part is the day and the fraction the time, in milliseconds of 86,400,000 a day. In
  // the 1900 system 45292.5 gives 2024-01-01 12:00:00.
  const double whole = std::floor(serial);
  auto day = static_cast<std::int64_t>(whole);
  auto millis = static_cast<std::int64_t>(std::llround((serial - whole) * 86'400'000.0));
  // Rounding can turn a fraction just below 1 into a full day; without the carry the time would
  // read 24:00:00.
  if (millis >= 86'400'000) {
    millis -= 86'400'000;
    ++day;
  }
  using namespace std::chrono;
  year_month_day date;
  if (date1904) {
    // In the 1904 system day 0 is 1904-01-01 and no day needs skipping.
    date = year_month_day(sys_days(year(1904) / January / 1) + days(day));
  } else if (day == 60) {
    // The calendar has no 1900-02-29, but year_month_day holds the parts unchecked and they are
    // printed as they are. Converting it through sys_days would turn it into March 1.
    date = year(1900) / February / 29;  // the day spreadsheets keep
  } else {
    // Days after 60 move back by one to make up for that extra day: 59 is 1900-02-28 and 61 is
    // 1900-03-01.
    date = year_month_day(sys_days(year(1899) / December / 31) + days(day < 60 ? day : day - 1));
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  // A time of exactly midnight is left out, so a whole serial shows as a plain date; milliseconds
  // appear only when they are not zero.
  if (millis != 0) {
    text += fmt::format(" {:02}:{:02}:{:02}", millis / 3'600'000, millis / 60'000 % 60, millis / 1000 % 60);
    if (millis % 1000 != 0) text += fmt::format(".{:03}", millis % 1000);
  }
  return text;
}

// Hours are not wrapped into days: 1.5 gives 36:00:00.000. The sign is taken off before rounding
// and put in front, so -0.25 gives -6:00:00.000.
std::string duration_display(double serial) {
  const auto millis = static_cast<std::uint64_t>(std::llround(std::fabs(serial) * 86'400'000.0));
  return fmt::format("{}{}:{:02}:{:02}.{:03}", serial < 0 ? "-" : "", millis / 3'600'000, millis / 60'000 % 60,
                     millis / 1000 % 60, millis % 1000);
}

ReaderResult preview_workbook(const OfficeSource& source, const DetectedOfficeFile& file,
                              const nlohmann::json& options) {
  const auto asked_sheet = option_text(options, "sheet");
  // The asked sheet, or the first; no other is read. A first reading takes
  // its bounds, a second the window's cells alone.
  const auto wanted = [&](std::size_t index, std::string_view name) {
    // With no sheet asked for, index 0 must be the same sheet as sheet_names.front() below, or the
    // one looked up would not be the one read.
    return asked_sheet ? name == *asked_sheet : index == 0;
  };
  const CellFilter bounds{.read = wanted, .keep = {}};
  auto workbook = open_workbook(file.format, source.path, source.bytes, &bounds);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  std::string sheet_name;
  if (asked_sheet) {
    // Names are compared exactly, upper and lower case included.
    if (std::ranges::find(workbook->sheet_names, *asked_sheet) == workbook->sheet_names.end()) {
      return std::unexpected(fmt::format(fmt::runtime(kWorksheetNotFound), *asked_sheet));
    }
    sheet_name = *asked_sheet;
  } else if (workbook->sheet_names.empty()) {
    return std::unexpected(std::string(kNoWorksheets));
  } else {
    sheet_name = workbook->sheet_names.front();
  }
  auto sheet = workbook->sheet(sheet_name);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  // The bounds are copied out here because the second reading replaces the workbook they came
  // from.
  std::optional<Rectangle> populated;
  if (!(*sheet)->shown_empty) {
    populated = Rectangle{(*sheet)->shown_first_row, (*sheet)->shown_first_column, (*sheet)->shown_last_row,
                          (*sheet)->shown_last_column};
  }
  const std::optional<std::string> asked_range = option_text(options, "range");
  // With no range asked for, this default-constructed expected counts as a success, so the second
  // reading still runs. A range that fails to parse skips that reading, and read_preview_window
  // reports the error.
  const auto window_start = asked_range ? parse_a1_range(*asked_range) : std::expected<A1Range, std::string>();
  if (populated && window_start) {
    const Rectangle& p = *populated;
    // This must clamp just as read_preview_window does. If the two starts differed, cells inside
    // the shown window would have been filtered out and would appear as null.
    const std::uint64_t top = asked_range ? std::clamp(window_start->start_row, p.first_row, p.last_row) : p.first_row;
    const std::uint64_t left =
        asked_range ? std::clamp(window_start->start_column, p.first_column, p.last_column) : p.first_column;
    // Each lower bound is tested before its subtraction, which would otherwise wrap for cells
    // above or left of the window.
    const CellFilter window{.read = wanted, .keep = [&](std::size_t, const PlacedCell& placed) {
                              return placed.row >= top && placed.row - top < kWindowRows && placed.column >= left &&
                                     placed.column - left < kWindowColumns;
                            }};
    workbook = open_workbook(file.format, source.path, source.bytes, &window);
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    // The sheet is looked up again because the earlier one belonged to the workbook just replaced.
    sheet = workbook->sheet(sheet_name);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
  }
  const SheetGrid& grid = **sheet;
  const bool date1904 = workbook->date1904;
  auto output = read_preview_window(workbook->sheet_names, sheet_name, populated, options,
                                    [&](std::uint64_t r, std::uint64_t c) {
                                      // A position without a cell gives a null pointer and is
                                      // shown as JSON null.
                                      const WorkbookCell* cell = grid.at(r, c);
                                      return cell != nullptr ? preview_window_cell(*cell, date1904)
                                                             : nlohmann::json(nullptr);
                                    });
  if (!output) return output;
  return reader_result_metadata(file, std::move(*output), true, {});
}

}  // namespace

nlohmann::json preview_window_cell(const WorkbookCell& cell, bool date1904) {
  // The typed value stays as it is and "display" is added beside it only where there is a text to
  // show.
  nlohmann::json value = preview_cell_value(cell);
  // ISO values already are text, so they are shown as the file has them, without conversion.
  if (cell.kind == WorkbookCell::Kind::iso_date_time || cell.kind == WorkbookCell::Kind::iso_duration) {
    value["display"] = cell.text;
  } else if (cell.kind == WorkbookCell::Kind::date_time && std::isfinite(cell.number)) {
    if (cell.duration) {
      value["display"] = duration_display(cell.number);
    } else if (cell.number >= 0 && cell.number < 2'957'004) {
      value["display"] = date_display(cell.number, date1904);
    }
  }
  return value;
}

ReaderResult preview_spreadsheet(const OfficeSource& source, const DetectedOfficeFile& file,
                                 const nlohmann::json& options) {
  if (file.format == "csv" || file.format == "tsv") return preview_delimited(source, file, options);
  return preview_workbook(source, file, options);
}

std::expected<std::pair<std::string, nlohmann::json>, std::string> preview_office_document(
    const OfficeSource& source, const nlohmann::json& arguments) {
  auto file = detect_office_bytes(source.path, source.bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string& format = file->format;
  // Starts as the error for a detected format that no branch below takes; each branch sets both
  // the kind and the result.
  ReaderResult result = std::unexpected(std::string(kUnsupportedPreviewFormat));
  std::string kind;
  try {
    if (format == "doc" || format == "docx") {
      kind = "document";
      // The tool id is fixed here, as for presentations, so the shared reader answers as it would
      // for that tool, with the preview's arguments.
      result = document_basic_extract(source, *file, "internal.document_basic.extract", arguments);
    } else if (format == "ppt" || format == "pptx") {
      kind = "presentation";
      result = presentation_basic_reader(source, *file, "internal.presentation_basic.read_slides", arguments);
    } else if (format == "csv" || format == "tsv" || format == "xls" || format == "xlsx" || format == "xlsb" ||
               format == "ods") {
      kind = "spreadsheet";
      result = preview_spreadsheet(source, *file, arguments);
    }
  } catch (const std::exception&) {
    return std::unexpected(std::string(kParserPanicked));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  return std::pair{std::move(kind), std::move(*result)};
}

// The file is opened once through its pins, and detection and the readers then share the bytes of
// that one reading. read_office_descriptor closes the descriptor on success and failure alike, so
// closing it here too would be a second close.
std::expected<std::pair<std::string, nlohmann::json>, std::string> preview_office_file(
    const std::string& path, const file_access::PinnedPaths& pins, const nlohmann::json& arguments) {
  auto fd = file_access::open_pinned_file_read(pins, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_office_descriptor(*fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return preview_office_document(OfficeSource{path, std::move(*bytes)}, arguments);
}

}  // namespace morvane::documents
