/*
 * Reads legacy Excel workbooks with libfreexl inside a child process, so that a crash of the
 * parser reaches the caller as an error. read_in_helper converts all sheets in the child and
 * answers with one string, either the serialized workbook or "!" and a message. read_xls in the
 * parent tells the two apart and decodes the workbook; the filter is applied only there.
 */
#include <freexl.h>

#include "documents/detail/office/workbook_readers.hpp"
#include "platform/limited_process.hpp"
#include "documents/office/office_texts.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <csignal>

namespace morvane::documents::detail {

namespace {

// What the reader's code says is wrong with the file, in words.
std::string freexl_error(const std::string& path, int code) {
  // Codes are grouped by what a user can make of them; one without a phrase keeps its number in
  // the message.
  std::string what;
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: what = "the file cannot be opened"; break;
    case FREEXL_INSUFFICIENT_MEMORY: what = "it needs more memory than a reader may use"; break;
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: what = "its compound file structure is damaged"; break;
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: what = "it holds no readable workbook stream"; break;
    case FREEXL_INVALID_CHARACTER:
    case FREEXL_UNSUPPORTED_CHARSET: what = "its text uses a character set the reader does not know"; break;
    case FREEXL_CRAFTED_FILE: what = "it is severely damaged or crafted"; break;
    default: what = "the reader failed with code " + std::to_string(code); break;
  }
  // The arguments fill the text in order: file name, kind, cause. Only the last part of the path
  // is shown, so "/tmp/in/book.xls" appears as "book.xls".
  return fmt::format(fmt::runtime(kLegacyUnreadable), std::filesystem::path(path).filename().string(),
                     kLegacyExcelKind, what);
}

// Runs in the helper process; its answer is the workbook's wire form, or
// "!" and an error text.
std::string read_in_helper(const std::string& path) {
#ifdef MORVANE_TESTING
  // Lets a test build reach the crashed branch of read_xls without a file that breaks the library.
  if (std::getenv("MORVANE_TEST_CRASH_XLS_READER") != nullptr) std::raise(SIGSEGV);
#endif
  const void* handle = nullptr;
  if (const int code = freexl_open(path.c_str(), &handle); code != FREEXL_OK) return "!" + freexl_error(path, code);
  Workbook workbook;
  unsigned int count = 0;
  freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
  unsigned int date_mode = 0;
  // The flag is set only when the library reports a date mode; otherwise it keeps the workbook's
  // default.
  if (freexl_get_info(handle, FREEXL_BIFF_DATEMODE, &date_mode) == FREEXL_OK) workbook.date1904 = date_mode == FREEXL_BIFF_DATEMODE_1904;
  for (unsigned short index = 0; index < count; ++index) {
    const char* name = nullptr;
    freexl_get_worksheet_name(handle, index, &name);
    // A sheet without a name gets an empty one, so that sheet_names and sheets stay index for
    // index.
    workbook.sheet_names.emplace_back(name != nullptr ? name : "");
    unsigned int rows = 0;
    unsigned short columns = 0;
    // Selecting must come first: the dimensions and the cell values below are those of the active
    // worksheet.
    if (freexl_select_active_worksheet(handle, index) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
      // The error takes the sheet's slot, so the other sheets are still read and keep their
      // indexes.
      workbook.sheets.emplace_back(std::unexpected(std::string("worksheet cannot be read")));
      continue;
    }
    SheetGrid grid;
    for (unsigned int row = 0; row < rows; ++row) {
      for (unsigned short column = 0; column < columns; ++column) {
        FreeXL_CellValue value;
        // A cell that cannot be fetched is left out; it does not fail the sheet.
        if (freexl_get_cell_value(handle, row, column, &value) != FREEXL_OK) continue;
        WorkbookCell cell;
        switch (value.type) {
          case FREEXL_CELL_INT:
            // Spreadsheets keep numbers as floats; RK integers are a storage form.
            cell.kind = WorkbookCell::Kind::floating;
            cell.number = value.value.int_value;
            break;
          case FREEXL_CELL_DOUBLE:
            cell.kind = WorkbookCell::Kind::floating;
            cell.number = value.value.double_value;
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            cell.kind = WorkbookCell::Kind::string;
            cell.text = value.value.text_value;
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
            cell.kind = WorkbookCell::Kind::iso_date_time;
            cell.text = value.value.text_value;
            // The library gives dates as text. "2024-03-15 08:30:00" has its space at index 10 and
            // becomes "2024-03-15T08:30:00", while a plain date is just 10 characters long and
            // stays as it is.
            if (cell.text.size() > 10 && cell.text[10] == ' ') cell.text[10] = 'T';
            break;
          case FREEXL_CELL_TIME:
            cell.kind = WorkbookCell::Kind::iso_duration;
            cell.text = value.value.text_value;
            break;
          // Continues the column loop, so empty cells and other types add nothing to the grid.
          default: continue;
        }
        // Added directly and not through grid.add, since the filter is not passed to the helper.
        grid.cells.push_back({row, column, std::move(cell)});
      }
    }
    grid.finish();
    workbook.sheets.emplace_back(std::move(grid));
  }
  // The cells hold their own copies of the library's texts, so the handle can go before the
  // workbook is serialized.
  freexl_close(handle);
  return workbook_to_wire(workbook);
}

}  // namespace

std::expected<Workbook, std::string> read_xls(const std::string& path, const CellFilter* filter) {
  auto answer = platform::run_limited_child([&path] { return read_in_helper(path); }, platform::ProcessLimits{});
  if (!answer) {
    // A crashed child leaves no message of its own, so a fixed text stands in; other failures,
    // such as a limit reached, pass theirs on.
    if (answer.error().crashed) return std::unexpected(std::string(kParserPanicked));
    return std::unexpected(std::move(answer.error().message));
  }
  // The first byte alone marks an error, so the wire form must never begin with "!".
  if (answer->starts_with('!')) return std::unexpected(answer->substr(1));
  return workbook_from_wire(*answer, filter);
}

}  // namespace morvane::documents::detail
