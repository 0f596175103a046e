// The spreadsheet module: libxlsxwriter's entry points for the program, which
// loads this module when it writes its first workbook.
#include "documents/detail/office/xlsx_library.hpp"

namespace {

// Gathers the addresses of the libxlsxwriter functions in one constant table and hands it out
// through a single exported function. The initializers must follow the field order of XlsxLibrary,
// and a field left out here would compile as a null pointer.
const morvane::documents::detail::XlsxLibrary kLibrary = {
    .workbook_new_opt = &workbook_new_opt,
    .workbook_add_format = &workbook_add_format,
    .workbook_add_worksheet = &workbook_add_worksheet,
    .workbook_close = &workbook_close,
    .strerror = &lxw_strerror,
    .format_set_font_name = &format_set_font_name,
    .format_set_font_size = &format_set_font_size,
    .format_set_bold = &format_set_bold,
    .format_set_italic = &format_set_italic,
    .format_set_font_color = &format_set_font_color,
    .format_set_pattern = &format_set_pattern,
    .format_set_bg_color = &format_set_bg_color,
    .format_set_text_wrap = &format_set_text_wrap,
    .format_set_align = &format_set_align,
    .format_set_num_format = &format_set_num_format,
    .worksheet_write_blank = &worksheet_write_blank,
    .worksheet_write_boolean = &worksheet_write_boolean,
    .worksheet_write_number = &worksheet_write_number,
    .worksheet_write_string = &worksheet_write_string,
    .worksheet_write_formula_str = &worksheet_write_formula_str,
    .worksheet_set_column = &worksheet_set_column,
    .worksheet_freeze_panes = &worksheet_freeze_panes,
    .worksheet_autofilter = &worksheet_autofilter,
};

}  // namespace

// C linkage keeps the symbol name unmangled, so it matches the string in kXlsxModuleEntry. The
// table has static storage, so the pointer stays valid for as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const morvane::documents::detail::XlsxLibrary* morvane_xlsx_library() {
  return &kLibrary;
}
