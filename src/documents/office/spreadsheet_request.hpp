#pragma once

// The request of "internal.spreadsheet.create": a whole workbook in one JSON
// object, read strictly and validated before anything is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::documents {

inline constexpr std::size_t kWorkbookFileNameMax = 128;
inline constexpr std::size_t kWorkbookSheetMax = 20;
inline constexpr std::size_t kSheetNameMax = 31;
inline constexpr std::size_t kSheetColumnMax = 256;
inline constexpr std::size_t kSheetRowMax = 20000;
inline constexpr std::uint64_t kWorkbookMatrixCellMax = 250000;
inline constexpr std::size_t kHeaderMax = 1024;
inline constexpr std::size_t kNumberFormatMax = 128;
inline constexpr std::size_t kCellStringMax = 32767;
inline constexpr std::size_t kFontNameMax = 64;
inline constexpr std::size_t kFormulaMax = 4096;

struct FontStyle {
  std::optional<std::string> name;
  std::optional<double> size;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<std::string> color;
};

struct CellStyle {
  std::optional<FontStyle> font;
  std::optional<std::string> background_color;
  std::optional<bool> wrap_text;
  std::optional<std::string> horizontal_align;
  std::optional<std::string> vertical_align;
};

struct ColumnSpec {
  std::string header;
  std::optional<double> width;
  std::optional<std::string> number_format;
  std::optional<CellStyle> style;
};

struct SheetSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<CellStyle> header_style;
  std::optional<bool> freeze_header;
  std::optional<bool> auto_filter;
};

struct CreateWorkbookRequest {
  std::string filename;
  std::vector<SheetSpec> sheets;
};

struct TaggedCell {
  std::string kind;
  std::string value;
};

inline auto json_record(json::Of<FontStyle>) {
  return json::record<FontStyle>("struct FontStyle", json::field(&FontStyle::name, "name"),
                                 json::field(&FontStyle::size, "size"), json::field(&FontStyle::bold, "bold"),
                                 json::field(&FontStyle::italic, "italic"), json::field(&FontStyle::color, "color"))
      .strict();
}
inline auto json_record(json::Of<CellStyle>) {
  return json::record<CellStyle>("struct CellStyle", json::field(&CellStyle::font, "font"),
                                 json::field(&CellStyle::background_color, "backgroundColor"),
                                 json::field(&CellStyle::wrap_text, "wrapText"),
                                 json::field(&CellStyle::horizontal_align, "horizontalAlign"),
                                 json::field(&CellStyle::vertical_align, "verticalAlign"))
      .strict();
}
inline auto json_record(json::Of<ColumnSpec>) {
  return json::record<ColumnSpec>("struct ColumnSpec", json::field(&ColumnSpec::header, "header"),
                                  json::field(&ColumnSpec::width, "width"),
                                  json::field(&ColumnSpec::number_format, "numberFormat"),
                                  json::field(&ColumnSpec::style, "style"))
      .strict();
}
inline auto json_record(json::Of<SheetSpec>) {
  return json::record<SheetSpec>("struct SheetSpec", json::field(&SheetSpec::name, "name"),
                                 json::field(&SheetSpec::columns, "columns"), json::field(&SheetSpec::rows, "rows"),
                                 json::field(&SheetSpec::header_style, "headerStyle"),
                                 json::field(&SheetSpec::freeze_header, "freezeHeader"),
                                 json::field(&SheetSpec::auto_filter, "autoFilter"))
      .strict();
}
inline auto json_record(json::Of<CreateWorkbookRequest>) {
  return json::record<CreateWorkbookRequest>("struct CreateWorkbookRequest",
                                             json::field(&CreateWorkbookRequest::filename, "filename"),
                                             json::field(&CreateWorkbookRequest::sheets, "sheets"))
      .strict();
}
inline auto json_record(json::Of<TaggedCell>) {
  return json::record<TaggedCell>("struct TaggedCell", json::field(&TaggedCell::kind, "kind"),
                                  json::field(&TaggedCell::value, "value"))
      .strict();
}

// The arguments read strictly; "invalid_spreadsheet_request: {}" on failure.
std::expected<CreateWorkbookRequest, std::string> read_workbook_request(nlohmann::json arguments);
// A cell object read as a tagged cell; the reader's description on failure.
std::expected<TaggedCell, std::string> read_tagged_cell(const nlohmann::json& cell);

// The same seen in place: the kind and value of a plain tagged cell point
// into `cell`; any other is read into `storage`, which they then point into.
struct TaggedCellView {
  std::string_view kind;
  std::string_view value;
};
std::expected<TaggedCellView, std::string> view_tagged_cell(const nlohmann::json& cell, TaggedCell& storage);

// Every check over the whole request, in order; the normalised file name or
// the first failure. Writes nothing.
std::expected<std::string, std::string> validate_workbook_request(const CreateWorkbookRequest& request);
// `context` is "header style" or "column style".
std::expected<void, std::string> validate_cell_style(const std::optional<CellStyle>& style, std::string_view context);
std::expected<void, std::string> validate_formula(std::string_view formula);
// The names of the functions a formula calls, upper-cased, in `work` (string
// literals left out); refuses an unterminated literal and the tokens of
// external references, URLs, DDE, structured references and separators.
std::expected<std::vector<std::string_view>, std::string> scan_formula_functions(std::string_view formula,
                                                                                std::string& work);
bool is_allowed_formula_function(std::string_view upper_name);

// A "date" (YYYY-MM-DD) or "datetime" (YYYY-MM-DDTHH:mm:ss) text as a
// spreadsheet serial day (1900 date system); none for an impossible one.
std::optional<double> parse_cell_date(std::string_view kind, std::string_view value);

}  // namespace morvane::documents
