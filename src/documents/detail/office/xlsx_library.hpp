#pragma once

#include <xlsxwriter.h>

#include <expected>
#include <string>

namespace morvane::documents::detail {

// libxlsxwriter (with zlib and minizip under it) lives in a module of the
// program, loaded when the first workbook is written, so that a start that
// writes none maps none of them.
inline constexpr const char* kXlsxModuleFileName = "libmorvane_xlsx.so";
inline constexpr const char* kXlsxModuleEntry = "morvane_xlsx_library";
// A workbook cannot be written without it; the reason follows.
inline constexpr const char* kXlsxModuleMissing = "the spreadsheet module could not be loaded: {}";

// The libxlsxwriter calls the writer makes, as the module hands them out.
struct XlsxLibrary {
  decltype(&::workbook_new_opt) workbook_new_opt;
  decltype(&::workbook_add_format) workbook_add_format;
  decltype(&::workbook_add_worksheet) workbook_add_worksheet;
  decltype(&::workbook_close) workbook_close;
  decltype(&::lxw_strerror) strerror;
  decltype(&::format_set_font_name) format_set_font_name;
  decltype(&::format_set_font_size) format_set_font_size;
  decltype(&::format_set_bold) format_set_bold;
  decltype(&::format_set_italic) format_set_italic;
  decltype(&::format_set_font_color) format_set_font_color;
  decltype(&::format_set_pattern) format_set_pattern;
  decltype(&::format_set_bg_color) format_set_bg_color;
  decltype(&::format_set_text_wrap) format_set_text_wrap;
  decltype(&::format_set_align) format_set_align;
  decltype(&::format_set_num_format) format_set_num_format;
  decltype(&::worksheet_write_blank) worksheet_write_blank;
  decltype(&::worksheet_write_boolean) worksheet_write_boolean;
  decltype(&::worksheet_write_number) worksheet_write_number;
  decltype(&::worksheet_write_string) worksheet_write_string;
  decltype(&::worksheet_write_formula_str) worksheet_write_formula_str;
  decltype(&::worksheet_set_column) worksheet_set_column;
  decltype(&::worksheet_freeze_panes) worksheet_freeze_panes;
  decltype(&::worksheet_autofilter) worksheet_autofilter;
};

// The module's table, loaded once and kept; the error is kXlsxModuleMissing
// with the reason, and a later call tries again.
std::expected<const XlsxLibrary*, std::string> xlsx_library();

}  // namespace morvane::documents::detail
