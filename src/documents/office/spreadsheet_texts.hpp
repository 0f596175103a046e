/*
 * Holds the strings for workbook creation, from a rejected request through rendering and read-back
 * to the success message. The error texts for those stages start with a code and a colon, so the
 * kind of failure can be told before the detail. Each {} is an fmt placeholder filled by position,
 * so callers depend on the number and order of the placeholders as much as on the wording. The
 * writer formats its templates through fmt::runtime, so a placeholder that no longer matches its
 * arguments shows up at run time and not in the build.
 */
#pragma once

// The texts of spreadsheet creation, passed to the agent as they stand.

#include <string_view>

namespace morvane::documents {

inline constexpr std::string_view kInvalidSpreadsheetRequest = "invalid_spreadsheet_request: {}";
inline constexpr std::string_view kUnsafeFileName = "invalid_filename: filename must be a safe basename";
inline constexpr std::string_view kWrongExtension =
    "invalid_filename: output must use the .xlsx extension or omit an extension";
inline constexpr std::string_view kFileNameTooLong = "invalid_filename: filename must not exceed {} characters";
inline constexpr std::string_view kReservedDeviceName = "invalid_filename: filename uses a reserved device name";
inline constexpr std::string_view kSheetCount = "sheet_limit_exceeded: workbooks require 1 to {} worksheets";
// The quotes keep an empty name, or one with spaces at its ends, visible in the message.
inline constexpr std::string_view kInvalidSheetName = "invalid_sheet_name: '{}' is not a valid Excel worksheet name";
inline constexpr std::string_view kDuplicateSheetName =
    "duplicate_sheet_name: worksheet names must be unique ignoring case ('{}')";
inline constexpr std::string_view kColumnLimit = "column_limit_exceeded: worksheet '{}' requires 1 to {} columns";
inline constexpr std::string_view kRowLimit = "row_limit_exceeded: worksheet '{}' exceeds {} data rows";
inline constexpr std::string_view kMatrixCellLimit = "cell_limit_exceeded: workbook exceeds {} matrix cells";
inline constexpr std::string_view kInvalidHeader =
    "invalid_header: worksheet '{}' column {} requires a non-empty header of at most {} characters";
// The range is spelled out in the text and takes no argument, so it does not follow a limit
// changed elsewhere.
inline constexpr std::string_view kInvalidWidth =
    "invalid_column_width: worksheet '{}' column {} width must be between 5 and 100";
inline constexpr std::string_view kInvalidNumberFormat =
    "invalid_number_format: worksheet '{}' column {} has an invalid number format";
// Takes sheet name, row, cells found and columns declared, in that order: Q1, 3, 5 and 4 give
// "worksheet 'Q1' row 3 has 5 cells but only 4 columns".
inline constexpr std::string_view kRowWidth = "row_width_exceeded: worksheet '{}' row {} has {} cells but only {} columns";
inline constexpr std::string_view kStringLimit = "string_limit_exceeded: cell strings must not exceed {} characters";
inline constexpr std::string_view kNestedArray = "invalid_cell_value: nested arrays are not supported";
inline constexpr std::string_view kInvalidTaggedCell = "invalid_tagged_cell: {}";
inline constexpr std::string_view kInvalidTaggedKind = "invalid_tagged_cell: kind must be date, datetime, or formula";
// The first placeholder completes the code itself, so its argument must be a word that fits there:
// "date" gives a message starting with "invalid_date:".
inline constexpr std::string_view kInvalidDate = "invalid_{}: expected {}";
// Not a message of its own: the first placeholder takes a finished message and the position
// follows it, as in "invalid_cell_value: nested arrays are not supported at worksheet 'Q1' row 2,
// column 3".
inline constexpr std::string_view kCellLocation = "{} at worksheet '{}' row {}, column {}";
inline constexpr std::string_view kInvalidFontName = "invalid_font: {} has an invalid font name";
inline constexpr std::string_view kInvalidFontSize = "invalid_font_size: {} font size must be between 8 and 36";
inline constexpr std::string_view kInvalidFontColor = "invalid_color: {} font color";
inline constexpr std::string_view kInvalidBackground = "invalid_color: {} background color";
inline constexpr std::string_view kInvalidHorizontal = "invalid_alignment: {} horizontal alignment";
inline constexpr std::string_view kInvalidVertical = "invalid_alignment: {} vertical alignment";
inline constexpr std::string_view kFormulaLimit = "formula_limit_exceeded: formulas must not exceed {} characters";
inline constexpr std::string_view kInvalidFormula =
    "invalid_formula: formulas must begin with '=' and contain an expression";
inline constexpr std::string_view kUnterminatedLiteral = "invalid_formula: unterminated string literal";
inline constexpr std::string_view kUnsafeReference =
    "unsafe_formula: external references, URLs, DDE tokens, structured references, and locale separators are not "
    "allowed";
inline constexpr std::string_view kFunctionNotAllowed =
    "unsafe_formula: function '{}' is not in the reporting formula allowlist";

inline constexpr std::string_view kRenderFailed = "xlsx_render_failed: {}";
inline constexpr std::string_view kValidationFailed = "xlsx_validation_failed: {}";
// Carries the same code as kValidationFailed, as do the next two, so a caller that looks only at
// the code sees one kind of failure.
inline constexpr std::string_view kSheetNamesChanged = "xlsx_validation_failed: worksheet names or order changed";
inline constexpr std::string_view kHeaderChanged = "xlsx_validation_failed: worksheet '{}' header {} did not round-trip";
inline constexpr std::string_view kCellChanged =
    "xlsx_validation_failed: worksheet '{}' row {}, column {} did not round-trip";
// Has no placeholder; create_spreadsheet adds it to the notes unformatted when the request holds
// at least one formula.
inline constexpr std::string_view kFormulaNote =
    "Formula results were not calculated locally. The workbook is marked for full recalculation when opened in a "
    "compatible spreadsheet application.";
// Shares its code with kRenderFailed, so failing to create the file reads as a rendering failure.
inline constexpr std::string_view kScratchFileFailed = "xlsx_render_failed: cannot create a private scratch file: {}";

inline constexpr std::string_view kSpreadsheetCreated = "Created validated XLSX workbook without Microsoft Excel.";
inline constexpr std::string_view kSpreadsheetNeedsWorkspace = "Spreadsheet artifacts require managed workspace access.";

}  // namespace morvane::documents
