/*
 * Turns the JSON arguments of a workbook creation call into a typed request and checks its values.
 * Reading comes first and moves the cell rows around the record reader; validation then takes the
 * file name and each sheet with its styles, columns and cells, and stops at the first failure.
 * Tagged cells are looked at through views, and formulas are scanned on a blanked copy for the
 * functions they call. The set of sheet names and the count of cells run over the whole workbook.
 */
#include "documents/office/spreadsheet_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "documents/office/spreadsheet_texts.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The format is checked at run time, not by the compiler, so a text whose placeholders do not fit
// the arguments throws when the failure is reported.
template <class... A>
std::unexpected<std::string> failf(std::string_view format, A&&... args) {
  return std::unexpected(fmt::format(fmt::runtime(format), std::forward<A>(args)...));
}

// Compares exactly, so the caller must upper-case the stem first. COM1 to COM9 and LPT1 to LPT9
// match; COM0 and COM10 do not.
bool is_upper_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::ranges::find(plain, stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Returns the trimmed name with an .xlsx extension: "report" becomes "report.xlsx", "Report.XLSX"
// keeps its case, and "report.v2" is refused because its last part is another extension.
std::expected<std::string, std::string> normalise_file_name(std::string_view requested) {
  std::string name(trim_unicode_whitespace(requested));
  if (name.empty() || contains_control_character(name) || name.find_first_of("\"*/:<>?\\|") != std::string::npos ||
      name.back() == '.' || name.back() == ' ')
    return fail(std::string(kUnsafeFileName));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    name += ".xlsx";
  } else if (ascii_lower(std::string_view(name).substr(dot + 1)) != "xlsx") {
    return fail(std::string(kWrongExtension));
  }
  // Measured after the extension is added, so a name given without one has five characters fewer
  // to use.
  if (count_scalars(name) > kWorkbookFileNameMax) return failf(kFileNameTooLong, kWorkbookFileNameMax);
  // The stem ends at the first dot, not the last, so "con.backup.xlsx" is refused as CON.
  std::string stem = name.substr(0, name.find('.'));
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  if (is_upper_device_name(stem)) return fail(std::string(kReservedDeviceName));
  return name;
}

// An apostrophe is refused at either end but allowed inside. The length counts Unicode scalars,
// not bytes.
bool valid_sheet_name(std::string_view name) {
  return !trim_unicode_whitespace(name).empty() && count_scalars(name) <= kSheetNameMax &&
         !contains_control_character(name) && name.find_first_of("*/:?[\\]") == std::string_view::npos &&
         !name.starts_with('\'') && !name.ends_with('\'');
}

// Accepts "#1a2B3c" but no short form or alpha digits. The cast to unsigned char is needed because
// isxdigit is undefined for negative values.
bool is_color_text(std::string_view text) {
  return text.size() == 7 && text[0] == '#' &&
         std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool in_range(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Takes plain digits only, so a sign or a space gives none. It does not check the length: the
// caller must make sure that at + count lies within the text.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1899-12-31 with the 1900 leap-day slot kept, as spreadsheets count.
double serial_day(int year, int month, int day) {
  static constexpr std::array<int, 12> before = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = year - 1900;
  // The three quotients count the leap days of the years before this one: every fourth year, less
  // the centuries, plus 2000 once it has passed. For 2024-03-01 this gives 45260 + 31 - 2 + 1 + 59
  // + 1 = 45350; the two steps below make it 45352.
  long days = 365L * y + (y + 3) / 4 - (y + 99) / 100 + (y + 299) / 400 + before[month - 1] + day;
  if (month > 2 && is_leap(year)) ++days;
  // Thus 1900-02-28 is 59 and 1900-03-01 is 61; number 60 belongs to no real date.
  if (year > 1900 || month > 2) ++days;  // the spreadsheet's 1900-02-29
  return static_cast<double>(days);
}

// Numbers, booleans and null pass as they are. An object must be a tagged cell of kind formula,
// date or datetime, and its value is checked by that kind.
std::expected<void, std::string> check_cell(const nlohmann::json& cell) {
  if (cell.is_string()) {
    if (count_scalars(cell.get_ref<const std::string&>()) > kCellStringMax) return failf(kStringLimit, kCellStringMax);
    return {};
  }
  if (cell.is_array()) return fail(std::string(kNestedArray));
  if (!cell.is_object()) return {};
  TaggedCell storage;
  auto tagged = view_tagged_cell(cell, storage);
  if (!tagged) return failf(kInvalidTaggedCell, tagged.error());
  if (tagged->kind == "formula") return validate_formula(tagged->value);
  if (tagged->kind == "date" || tagged->kind == "datetime") {
    if (!parse_cell_date(tagged->kind, tagged->value))
      return failf(kInvalidDate, tagged->kind, tagged->kind == "date" ? "YYYY-MM-DD" : "YYYY-MM-DDTHH:mm:ss");
    return {};
  }
  return fail(std::string(kInvalidTaggedKind));
}

// The names seen and the cell count belong to the caller and carry over from sheet to sheet, so
// one call per sheet in a single pass is expected.
std::expected<void, std::string> check_sheet(const SheetSpec& sheet, std::unordered_set<std::string>& seen,
                                             std::uint64_t& matrix_cells) {
  if (!valid_sheet_name(sheet.name)) return failf(kInvalidSheetName, sheet.name);
  // Lower-casing makes "Data" and "DATA" duplicates.
  if (!seen.insert(unicode_lower(sheet.name)).second) return failf(kDuplicateSheetName, sheet.name);
  const std::size_t columns = sheet.columns.size();
  if (columns < 1 || columns > kSheetColumnMax) return failf(kColumnLimit, sheet.name, kSheetColumnMax);
  if (sheet.rows.size() > kSheetRowMax) return failf(kRowLimit, sheet.name, kSheetRowMax);
  // The extra row is the header. Ten columns with 20000 rows count 200010 cells, so a second such
  // sheet passes the limit. Full width is charged even for short rows.
  matrix_cells += static_cast<std::uint64_t>(columns) * (sheet.rows.size() + 1);
  if (matrix_cells > kWorkbookMatrixCellMax) return failf(kMatrixCellLimit, kWorkbookMatrixCellMax);
  if (auto style = validate_cell_style(sheet.header_style, "header style"); !style) return style;
  for (std::size_t c = 0; c < columns; ++c) {
    const ColumnSpec& column = sheet.columns[c];
    if (trim_unicode_whitespace(column.header).empty() || count_scalars(column.header) > kHeaderMax)
      return failf(kInvalidHeader, sheet.name, c + 1, kHeaderMax);
    if (column.width && !in_range(*column.width, 5, 100)) return failf(kInvalidWidth, sheet.name, c + 1);
    if (column.number_format && (column.number_format->empty() || count_scalars(*column.number_format) > kNumberFormatMax ||
                                 contains_control_character(*column.number_format)))
      return failf(kInvalidNumberFormat, sheet.name, c + 1);
    if (auto style = validate_cell_style(column.style, "column style"); !style) return style;
  }
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const auto& row = sheet.rows[r];
    // A row may be shorter than the columns but not longer. Messages give r + 2 because rows count
    // from one and the header takes the first.
    if (row.size() > columns) return failf(kRowWidth, sheet.name, r + 2, row.size(), columns);
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (auto checked = check_cell(row[c]); !checked) return failf(kCellLocation, checked.error(), sheet.name, r + 2, c + 1);
    }
  }
  return {};
}

// Entries must be upper-case to match. The size is part of the type: raise it with each added
// name, but no further, or empty entries appear.
constexpr std::array<std::string_view, 61> kAllowedFunctions = {
    "ABS",      "AND",       "AVERAGE",   "AVERAGEIF",   "AVERAGEIFS", "CHOOSE",     "COLUMN",     "COLUMNS",
    "CONCAT",   "CONCATENATE", "COUNT",   "COUNTA",      "COUNTBLANK", "COUNTIF",    "COUNTIFS",   "DATE",
    "DAY",      "EDATE",     "EOMONTH",   "HLOOKUP",     "IF",         "IFERROR",    "IFNA",       "IFS",
    "INDEX",    "INT",       "LEFT",      "LEN",         "LOWER",      "MATCH",      "MAX",        "MID",
    "MIN",      "MOD",       "MONTH",     "NOT",         "NOW",        "OR",         "POWER",      "PRODUCT",
    "RIGHT",    "ROUND",     "ROUNDDOWN", "ROUNDUP",     "ROW",        "ROWS",       "SQRT",       "SUBTOTAL",
    "SUM",      "SUMIF",     "SUMIFS",    "SUMPRODUCT",  "TEXT",       "TEXTJOIN",   "TODAY",      "TRIM",
    "UPPER",    "VLOOKUP",   "XLOOKUP",   "XMATCH",      "YEAR"};

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// The dot and digits belong to a name, so a prefixed or numbered function is compared whole and
// cannot pass for its shorter part.
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

// Takes the arguments by value because the rows are moved out of them.
std::expected<CreateWorkbookRequest, std::string> read_workbook_request(nlohmann::json arguments) {
  // The rows are most of a request and any JSON value is a cell: they are
  // set aside while the record reader reads the rest, unless a row is not
  // an array, whose description only the reader gives.
  std::vector<nlohmann::json> set_aside;
  const auto sheets = arguments.is_object() ? arguments.find("sheets") : arguments.end();
  if (sheets != arguments.end() && sheets->is_array()) {
    for (auto& sheet : *sheets) {
      const auto rows = sheet.is_object() ? sheet.find("rows") : sheet.end();
      const bool plain = rows != sheet.end() && rows->is_array() &&
                         std::ranges::all_of(*rows, [](const nlohmann::json& row) { return row.is_array(); });
      // One entry is pushed per sheet, null where nothing was taken, so the indexes still line up
      // below. An empty array stays behind so that the field is still there for the reader.
      set_aside.push_back(plain ? std::exchange(*rows, nlohmann::json::array()) : nlohmann::json());
    }
  }
  auto request = json::from_json_value<CreateWorkbookRequest>(arguments);
  if (!request) return failf(kInvalidSpreadsheetRequest, request.error());
  for (std::size_t s = 0; s < set_aside.size() && s < request->sheets.size(); ++s) {
    if (set_aside[s].is_null()) continue;
    auto& rows = request->sheets[s].rows;
    rows.reserve(set_aside[s].size());
    // Moves each row's array into the request, so no cell is copied.
    for (auto& row : set_aside[s]) rows.push_back(std::move(row.get_ref<nlohmann::json::array_t&>()));
  }
  return request;
}

namespace {

// Most cells are well formed: they are taken without the record reader,
// which is kept for the description of a bad one.
std::optional<TaggedCellView> plain_tagged_cell(const nlohmann::json& cell) {
  if (!cell.is_object() || cell.size() != 2) return std::nullopt;
  const auto kind = cell.find("kind");
  const auto value = cell.find("value");
  if (kind == cell.end() || value == cell.end() || !kind->is_string() || !value->is_string()) return std::nullopt;
  return TaggedCellView{kind->get_ref<const std::string&>(), value->get_ref<const std::string&>()};
}

}  // namespace

// Copies both texts, so the result outlives the cell and the local storage, unlike the view it is
// made from.
std::expected<TaggedCell, std::string> read_tagged_cell(const nlohmann::json& cell) {
  TaggedCell storage;
  auto view = view_tagged_cell(cell, storage);
  if (!view) return std::unexpected(std::move(view.error()));
  return TaggedCell{std::string(view->kind), std::string(view->value)};
}

// The storage is written only when the quick path does not apply. The caller must keep both the
// cell and the storage alive and unchanged while using the view.
std::expected<TaggedCellView, std::string> view_tagged_cell(const nlohmann::json& cell, TaggedCell& storage) {
  if (auto plain = plain_tagged_cell(cell)) return *plain;
  auto read = json::from_json_value<TaggedCell>(cell);
  if (!read) return std::unexpected(std::move(read.error()));
  storage = std::move(*read);
  return TaggedCellView{storage.kind, storage.value};
}

// Any kind but "datetime" is read as a date. "2024-03-01T12:00:00" gives 45352.5: whole days plus
// the time as a fraction of 86400 seconds.
std::optional<double> parse_cell_date(std::string_view kind, std::string_view value) {
  const bool with_time = kind == "datetime";
  // The length test comes first because the indexing here and in digits relies on it.
  if (value.size() != (with_time ? 19u : 10u) || value[4] != '-' || value[7] != '-') return std::nullopt;
  if (with_time && (value[10] != 'T' || value[13] != ':' || value[16] != ':')) return std::nullopt;
  const auto year = digits(value, 0, 4), month = digits(value, 5, 2), day = digits(value, 8, 2);
  if (!year || !month || !day || *year < 1900 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900-02-29 is refused, since 1900 is no leap year, even though serial_day leaves a number free
  // for it.
  if (*day > lengths[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0)) return std::nullopt;
  double serial = serial_day(*year, *month, *day);
  if (with_time) {
    const auto hour = digits(value, 11, 2), minute = digits(value, 14, 2), second = digits(value, 17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    serial += (*hour * 3600.0 + *minute * 60.0 + *second) / 86400.0;
  }
  return serial;
}

bool is_allowed_formula_function(std::string_view upper_name) {
  return std::ranges::find(kAllowedFunctions, upper_name) != kAllowedFunctions.end();
}

// The views returned point into work, so the caller must keep it alive and unchanged. Each
// character of a literal becomes a space: =IF(A1="SUM(",1,2) yields IF alone.
std::expected<std::vector<std::string_view>, std::string> scan_formula_functions(std::string_view formula,
                                                                                std::string& work) {
  // Nothing inside a string literal takes part in the checks below.
  work.assign(formula);
  bool open = false;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i] != '"') {
      if (open) work[i] = ' ';
      continue;
    }
    // A doubled quote inside a literal stands for one quote and does not close it, so both are
    // blanked and the state stays open.
    if (open && i + 1 < work.size() && work[i + 1] == '"') {
      work[i] = work[i + 1] = ' ';
      ++i;
      continue;
    }
    open = !open;
    work[i] = ' ';
  }
  if (open) return fail(std::string(kUnterminatedLiteral));
  std::ranges::transform(work, work.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  // Runs after the blanking, so a semicolon inside a literal is accepted while one between
  // arguments is refused.
  if (work.find("://") != std::string::npos || work.find("\\\\") != std::string::npos ||
      work.find_first_of("|[];") != std::string::npos)
    return fail(std::string(kUnsafeReference));
  std::vector<std::string_view> functions;
  for (std::size_t i = 0; i < work.size();) {
    if (!ident_start(work[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < work.size() && ident_char(work[end])) ++end;
    std::size_t next = end;
    while (next < work.size() && work[next] == ' ') ++next;
    // A name counts as a call when a parenthesis follows, with or without spaces between; a cell
    // reference such as A1 is passed over. The names are not deduplicated.
    if (next < work.size() && work[next] == '(') functions.push_back(std::string_view(work).substr(i, end - i));
    i = end;
  }
  return functions;
}

// A lone "=" is refused, and a formula without calls, such as =A1+B1, passes. Names are
// upper-cased by the scan, so "sum" is accepted like "SUM".
std::expected<void, std::string> validate_formula(std::string_view formula) {
  if (count_scalars(formula) > kFormulaMax) return failf(kFormulaLimit, kFormulaMax);
  if (formula.size() < 2 || formula[0] != '=' || contains_control_character(formula))
    return fail(std::string(kInvalidFormula));
  std::string work;
  auto functions = scan_formula_functions(formula, work);
  if (!functions) return std::unexpected(std::move(functions.error()));
  for (const auto name : *functions) {
    if (!is_allowed_formula_function(name)) return failf(kFunctionNotAllowed, name);
  }
  return {};
}

// An absent style or field passes, and the flags need no check. Colours are tested by form, and
// alignments must match the lower-case words exactly.
std::expected<void, std::string> validate_cell_style(const std::optional<CellStyle>& style, std::string_view context) {
  if (!style) return {};
  if (const auto& font = style->font) {
    if (font->name && (trim_unicode_whitespace(*font->name).empty() || count_scalars(*font->name) > kFontNameMax ||
                       contains_control_character(*font->name)))
      return failf(kInvalidFontName, context);
    if (font->size && !in_range(*font->size, 8, 36)) return failf(kInvalidFontSize, context);
    if (font->color && !is_color_text(*font->color)) return failf(kInvalidFontColor, context);
  }
  if (style->background_color && !is_color_text(*style->background_color)) return failf(kInvalidBackground, context);
  static constexpr std::array<std::string_view, 3> horizontal = {"left", "center", "right"};
  static constexpr std::array<std::string_view, 3> vertical = {"top", "center", "bottom"};
  if (style->horizontal_align && std::ranges::find(horizontal, *style->horizontal_align) == horizontal.end())
    return failf(kInvalidHorizontal, context);
  if (style->vertical_align && std::ranges::find(vertical, *style->vertical_align) == vertical.end())
    return failf(kInvalidVertical, context);
  return {};
}

// The name returned can differ from the one in the request, which is left unchanged, so the caller
// should use the result.
std::expected<std::string, std::string> validate_workbook_request(const CreateWorkbookRequest& request) {
  auto name = normalise_file_name(request.filename);
  if (!name) return name;
  if (request.sheets.empty() || request.sheets.size() > kWorkbookSheetMax) return failf(kSheetCount, kWorkbookSheetMax);
  std::unordered_set<std::string> seen;
  std::uint64_t matrix_cells = 0;
  for (const auto& sheet : request.sheets) {
    if (auto checked = check_sheet(sheet, seen, matrix_cells); !checked) return std::unexpected(checked.error());
  }
  return name;
}

}  // namespace morvane::documents
