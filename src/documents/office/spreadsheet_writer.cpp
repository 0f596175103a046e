/*
 * Turns a JSON request into the bytes of an XLSX workbook. create_spreadsheet reads and validates
 * the request, renders it through the XLSX library into a scratch file, loads that file into
 * memory and compares the bytes with the request before returning them. Rendering goes sheet by
 * sheet: widths and formats are settled per column first, then the header and the cells are
 * written. One format cache serves the whole workbook and must not outlive it. The color and
 * alignment helpers report no errors, so validation has to come before rendering.
 */
#include "documents/office/spreadsheet_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "documents/detail/office/xlsx_library.hpp"
#include "documents/office/spreadsheet_texts.hpp"
#include "utils/hex.hpp"
#include "utils/secure_random.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

using detail::XlsxLibrary;

namespace {

// A column wraps when its widest data cell is over this, so 60 characters stay on one line and 61
// wrap.
constexpr std::size_t kWrapWidth = 60;
constexpr double kMinDefaultWidth = 12;
constexpr double kMaxDefaultWidth = 60;

// The widest data cell of a column, which also decides its wrapping.
std::size_t widest_cell(const SheetSpec& sheet, std::size_t column) {
  std::size_t widest = 0;
  for (const auto& row : sheet.rows) {
    // Rows may be shorter than the column list; a missing cell adds nothing to the width.
    if (column < row.size()) widest = std::max(widest, cell_display_width(row[column]));
  }
  return widest;
}

// The header counts here but not for wrapping. A header of 8 and cells up to 5 give 8 + 2 = 10,
// raised to 12; a widest text of 70 gives 72, cut to 60.
double width_for(const ColumnSpec& column, std::size_t widest_cell) {
  const std::size_t widest = std::max(widest_cell, count_scalars(column.header));
  return std::clamp(static_cast<double>(widest) + 2, kMinDefaultWidth, kMaxDefaultWidth);
}

// The length of the number's JSON text, written as dump() writes it but
// into a buffer on the stack: this runs for every cell of a column.
std::size_t json_number_width(const nlohmann::json& number) {
  // 64 characters are ample: a 64-bit integer needs at most 20, and the shortest round-trip form
  // of a double stays below 30.
  std::array<char, 64> text{};
  char* end = text.data();
  if (number.is_number_float()) {
    const double value = number.get<double>();
    // Checked before the conversion, because the JSON library's to_chars accepts finite values
    // only.
    if (!std::isfinite(value)) return 4;  // "null"
    // The JSON library's own routine keeps the ".0" of whole floats, so 1.0 counts 3 characters,
    // where std::to_chars would write "1".
    end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), value);
  } else if (number.is_number_unsigned()) {
    end = std::to_chars(text.data(), text.data() + text.size(), number.get<std::uint64_t>()).ptr;
  } else {
    end = std::to_chars(text.data(), text.data() + text.size(), number.get<std::int64_t>()).ptr;
  }
  return static_cast<std::size_t>(end - text.data());
}

// The cause goes in as an argument and not as part of the template, so braces in it, for example
// from a sheet name, stay plain text.
std::unexpected<std::string> render_failed(std::string_view why) {
  return std::unexpected(fmt::format(fmt::runtime(kRenderFailed), why));
}

// A private file the writer fills; removed when this goes out of scope.
class ScratchFile {
 public:
  static std::expected<ScratchFile, std::string> create(const std::filesystem::path& folder) {
    std::array<std::uint8_t, 12> random{};
    fill_secure_random(random);
    ScratchFile file(folder / fmt::format("spreadsheet-{}.xlsx", lower_hex(random)));
    // O_EXCL makes an existing name an error instead of reusing that file, O_NOFOLLOW refuses a
    // symbolic link, and mode 0600 limits access to the owner.
    const int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Nothing was created here, so the path is cleared; otherwise the destructor would unlink a
      // file that belongs to someone else.
      file.path_.clear();
      return std::unexpected(fmt::format(fmt::runtime(kScratchFileFailed), std::strerror(errno)));
    }
    ::close(fd);
    // The descriptor was needed only to create the file; the library opens it again by its path.
    return file;
  }
  // The source is cleared explicitly because a moved-from path has no guaranteed value. Two
  // objects holding the path would delete the file while the later one still needs it.
  ScratchFile(ScratchFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    // An empty path means that this object owns no file, after a move or a failed create.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  // Opening at the end lets tellg give the size in one step; the read below then has to seek back
  // to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return render_failed(std::strerror(errno));
  const std::streamoff size = in.tellg();
  if (size < 0) return render_failed(std::strerror(errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A read that yields fewer bytes than the measured size also fails the stream, so a partial file
  // is not returned.
  if (!in.seekg(0).read(bytes.data(), size)) return render_failed(std::strerror(errno));
  return bytes;
}

// Text other than "left" or "center" becomes right alignment without an error, so a new value
// needs its own branch here.
std::uint8_t horizontal_alignment(std::string_view text) {
  if (text == "left") return LXW_ALIGN_LEFT;
  if (text == "center") return LXW_ALIGN_CENTER;
  return LXW_ALIGN_RIGHT;
}

// The vertical center is a different library constant from the horizontal one, so the two
// functions cannot share their results. Unmatched text becomes bottom.
std::uint8_t vertical_alignment(std::string_view text) {
  if (text == "top") return LXW_ALIGN_VERTICAL_TOP;
  if (text == "center") return LXW_ALIGN_VERTICAL_CENTER;
  return LXW_ALIGN_VERTICAL_BOTTOM;
}

// What a cell format sets. Equal facts share one format: the library looks
// a format equal to an earlier one up again, hashing it, on every cell
// written with it.
struct FormatFacts {
  std::string font_name;
  double font_size = 11;
  bool bold = false;
  bool italic = false;
  std::optional<std::uint32_t> font_color;
  std::optional<std::uint32_t> fill;
  bool wrap = false;
  std::optional<std::uint8_t> horizontal;
  std::optional<std::uint8_t> vertical;
  std::string number_format;
  // Orders the cache's keys by all fields, so a new field takes part by itself; shared_format must
  // still be taught to apply it.
  auto operator<=>(const FormatFacts&) const = default;
};

using FormatCache = std::map<FormatFacts, lxw_format*>;

// Resolves each setting in turn: the given style wins, then the header default, then the general
// one. A header style that sets only the size to 14 therefore stays bold and white on #376E80. The
// date format counts only when the column has no number format.
FormatFacts format_facts(const std::optional<CellStyle>& style, bool header,
                         const std::optional<std::string>& number_format, bool wrap_default,
                         std::string_view date_format = {}) {
  const FontStyle font = style && style->font ? *style->font : FontStyle{};
  FormatFacts facts;
  facts.font_name = font.name.value_or("Aptos");
  facts.font_size = font.size.value_or(11);
  facts.bold = font.bold.value_or(header);
  facts.italic = font.italic.value_or(false);
  if (font.color) {
    facts.font_color = parse_hex_color(*font.color);
  } else if (header) {
    facts.font_color = parse_hex_color("#FFFFFF");
  }
  const std::optional<std::string> fill =
      style && style->background_color ? style->background_color : (header ? std::optional<std::string>("#376E80") : std::nullopt);
  if (fill) facts.fill = parse_hex_color(*fill);
  facts.wrap = style && style->wrap_text ? *style->wrap_text : wrap_default;
  if (style && style->horizontal_align) facts.horizontal = horizontal_alignment(*style->horizontal_align);
  if (style && style->vertical_align) {
    facts.vertical = vertical_alignment(*style->vertical_align);
  } else if (header) {
    facts.vertical = LXW_ALIGN_VERTICAL_CENTER;
  }
  facts.number_format = number_format ? *number_format : std::string(date_format);
  return facts;
}

// Returns the format already made for equal facts or creates it on first use. The workbook owns
// the formats and frees them when it closes, so the pointers and the cache are good for that one
// workbook only.
lxw_format* shared_format(const XlsxLibrary& lxw, lxw_workbook* workbook, FormatCache& cache, FormatFacts facts) {
  const auto found = cache.find(facts);
  if (found != cache.end()) return found->second;
  lxw_format* format = lxw.workbook_add_format(workbook);
  lxw.format_set_font_name(format, facts.font_name.c_str());
  lxw.format_set_font_size(format, facts.font_size);
  if (facts.bold) lxw.format_set_bold(format);
  if (facts.italic) lxw.format_set_italic(format);
  if (facts.font_color) lxw.format_set_font_color(format, *facts.font_color);
  if (facts.fill) {
    lxw.format_set_pattern(format, LXW_PATTERN_SOLID);
    lxw.format_set_bg_color(format, *facts.fill);
  }
  if (facts.wrap) lxw.format_set_text_wrap(format);
  if (facts.horizontal) lxw.format_set_align(format, *facts.horizontal);
  // The library's one alignment setter tells vertical constants from horizontal ones, so this call
  // does not undo the one before.
  if (facts.vertical) lxw.format_set_align(format, *facts.vertical);
  if (!facts.number_format.empty()) lxw.format_set_num_format(format, facts.number_format.c_str());
  // The facts are moved only now, because the setters above still read their strings.
  cache.emplace(std::move(facts), format);
  return format;
}

// What write_cell needs for one column. The spec pointer refers into the request, which must stay
// alive and unchanged while the sheet is written; wrap is kept for date formats made later.
struct ColumnFormats {
  const ColumnSpec* spec = nullptr;
  bool wrap = false;
  lxw_format* cells = nullptr;
  lxw_format* dates = nullptr;      // made on the first date of a column without its own format
  lxw_format* date_times = nullptr;
};

// Turns a library status into this module's error form, so callers can return it directly.
std::expected<void, std::string> check(const XlsxLibrary& lxw, lxw_error error) {
  if (error != LXW_NO_ERROR) return render_failed(lxw.strerror(error));
  return {};
}

// Picks the library call by the cell's JSON type; what is neither null, boolean, number nor string
// is read as a tagged cell. May fill in the column's date formats, which is why the column is
// passed as mutable.
std::expected<void, std::string> write_cell(const XlsxLibrary& lxw, lxw_workbook* workbook, FormatCache& formats,
                                            lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col,
                                            const nlohmann::json& cell, ColumnFormats& column) {
  // An empty cell is still written, so that it carries the column's fill and other formatting.
  if (cell.is_null()) return check(lxw, lxw.worksheet_write_blank(sheet, row, col, column.cells));
  if (cell.is_boolean())
    return check(lxw, lxw.worksheet_write_boolean(sheet, row, col, cell.get<bool>(), column.cells));
  if (cell.is_number())
    return check(lxw, lxw.worksheet_write_number(sheet, row, col, cell.get<double>(), column.cells));
  if (cell.is_string()) {
    const auto& text = cell.get_ref<const std::string&>();
    return check(lxw, lxw.worksheet_write_string(sheet, row, col, text.c_str(), column.cells));
  }
  TaggedCell storage;
  auto tagged = view_tagged_cell(cell, storage);
  if (!tagged) return render_failed(tagged.error());
  if (tagged->kind == "formula") {
    const std::string formula(tagged->value);
    // The library stores a formula without calculating it, which is why create_spreadsheet adds a
    // note about recalculation.
    return check(lxw, lxw.worksheet_write_formula_str(sheet, row, col, formula.c_str(), column.cells, ""));
  }
  const auto serial = parse_cell_date(tagged->kind, tagged->value);
  if (!serial) return render_failed(tagged->value);
  // A date is stored as a serial number, and only its number format makes it look like a date. A
  // column with its own number format keeps that one for dates as well.
  lxw_format* format = column.cells;
  if (!column.spec->number_format) {
    const bool date = tagged->kind == "date";
    // A reference to the column's slot, so the format made below is remembered and later dates in
    // the column skip the lookup.
    lxw_format*& variant = date ? column.dates : column.date_times;
    if (variant == nullptr)
      variant = shared_format(lxw, workbook, formats,
                              format_facts(column.spec->style, false, std::nullopt, column.wrap,
                                           date ? "yyyy-mm-dd" : "yyyy-mm-dd hh:mm:ss"));
    format = variant;
  }
  return check(lxw, lxw.worksheet_write_number(sheet, row, col, *serial, format));
}

// Writes one sheet and stops at the first error, leaving the workbook for render_workbook to
// close. The header takes row 0, so data row r lands in row r + 1.
std::expected<void, std::string> write_sheet(const XlsxLibrary& lxw, lxw_workbook* workbook, FormatCache& formats,
                                             const SheetSpec& spec) {
  lxw_format* header_format =
      shared_format(lxw, workbook, formats, format_facts(spec.header_style, true, std::nullopt, false));
  std::vector<ColumnFormats> columns(spec.columns.size());
  std::vector<double> widths(spec.columns.size());
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    // Scans every row, so the result is kept and used for both the wrapping and the width.
    const std::size_t widest = widest_cell(spec, c);
    columns[c].spec = &spec.columns[c];
    columns[c].wrap = widest > kWrapWidth;
    columns[c].cells = shared_format(
        lxw, workbook, formats,
        format_facts(spec.columns[c].style, false, spec.columns[c].number_format, columns[c].wrap));
    // A given width is taken as it is, without the 12 to 60 range. Wrapping still follows the
    // text: 61 characters wrap even in a column set to 100.
    widths[c] = spec.columns[c].width.value_or(width_for(spec.columns[c], widest));
  }
  lxw_worksheet* sheet = lxw.workbook_add_worksheet(workbook, spec.name.c_str());
  if (sheet == nullptr) return render_failed(fmt::format("cannot add worksheet '{}'", spec.name));
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    const auto col = static_cast<lxw_col_t>(c);
    // No column format is passed: each cell brings its own, so the cells below the data stay
    // plain.
    if (auto set = check(lxw, lxw.worksheet_set_column(sheet, col, col, widths[c], nullptr)); !set) return set;
    const auto& header = spec.columns[c].header;
    if (auto put = check(lxw, lxw.worksheet_write_string(sheet, 0, col, header.c_str(), header_format)); !put)
      return put;
  }
  for (std::size_t r = 0; r < spec.rows.size(); ++r) {
    const auto& row = spec.rows[r];
    for (std::size_t c = 0; c < spec.columns.size(); ++c) {
      static const nlohmann::json null_cell;
      // Short rows are filled up with nulls, so each column gets a formatted cell in every row.
      // The shared null avoids building a JSON value per cell.
      const nlohmann::json& cell = c < row.size() ? row[c] : null_cell;
      const auto row_at = static_cast<lxw_row_t>(r + 1);
      if (auto put = write_cell(lxw, workbook, formats, sheet, row_at, static_cast<lxw_col_t>(c), cell, columns[c]);
          !put)
        return put;
    }
  }
  if (spec.freeze_header.value_or(true)) lxw.worksheet_freeze_panes(sheet, 1, 0);
  // The last row index equals the number of data rows because the header is row 0: 10 rows give
  // the range 0 to 10. The subtraction needs at least one column, or it would wrap around.
  if (spec.auto_filter.value_or(true))
    return check(lxw, lxw.worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(spec.rows.size()),
                                      static_cast<lxw_col_t>(spec.columns.size() - 1)));
  return {};
}

// Counts from the request, not from the written file. Its "valid" is fixed at true and holds only
// because create_spreadsheet returns the summary after the read-back has succeeded.
nlohmann::json validation_summary(const CreateWorkbookRequest& request) {
  std::uint64_t columns = 0, formulas = 0, matrix = 0, populated = 0, rows = 0;
  for (const auto& sheet : request.sheets) {
    columns += sheet.columns.size();
    rows += sheet.rows.size();
    // The header row counts as part of the matrix: 3 columns and 10 rows make 3 * 11 = 33 cells.
    // The populated count also starts from the headers and then adds each cell that is not null.
    matrix += sheet.columns.size() * (sheet.rows.size() + 1);
    populated += sheet.columns.size();
    for (const auto& row : sheet.rows) {
      for (const nlohmann::json& cell : row) {
        if (!cell.is_null()) ++populated;
        if (cell.is_object()) {
          const auto kind = cell.find("kind");
          if (kind != cell.end() && *kind == "formula") ++formulas;
        }
      }
    }
  }
  return nlohmann::json{{"columnCount", columns},
                        {"formulaCount", formulas},
                        {"kind", "structural_round_trip"},
                        {"matrixCellCount", matrix},
                        {"populatedCellCount", populated},
                        {"requiresRecalculation", formulas > 0},
                        {"rowCount", rows},
                        {"sheetCount", request.sheets.size()},
                        {"valid", true}};
}

// Keeps the scratch file alive until its bytes are in memory; its destructor then removes it on
// each way out.
std::expected<std::string, std::string> render_workbook(const CreateWorkbookRequest& request,
                                                        const std::filesystem::path& scratch_folder) {
  auto library = detail::xlsx_library();
  if (!library) return render_failed(library.error());
  const XlsxLibrary& lxw = **library;
  auto file = ScratchFile::create(scratch_folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // A named string, because the options take a mutable pointer that must stay valid while the
  // library uses it.
  std::string tmpdir = scratch_folder.string();
  lxw_workbook_options options{};
  options.tmpdir = tmpdir.data();
  lxw_workbook* workbook = lxw.workbook_new_opt(file->path().c_str(), &options);
  if (workbook == nullptr) return render_failed("cannot create the workbook");
  std::expected<void, std::string> written;
  FormatCache formats;
  for (const auto& sheet : request.sheets) {
    written = write_sheet(lxw, workbook, formats, sheet);
    if (!written) break;
  }
  // Closing also frees the workbook, so it runs on the failure path too.
  const lxw_error closed = lxw.workbook_close(workbook);
  // The write error goes first: it is the cause, while the status of closing may only be a
  // consequence.
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto saved = check(lxw, closed); !saved) return std::unexpected(std::move(saved.error()));
  // Reading has to wait for the close, since that is when the library puts the XLSX file together.
  return read_whole(file->path());
}

}  // namespace

// Expects "#" followed by hex digits, which it does not check. "#376E80" becomes 0x376E80, each
// digit shifting the earlier ones up by four bits.
std::uint32_t parse_hex_color(std::string_view color) {
  std::uint32_t value = 0;
  for (const char c : color.substr(1)) value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(c));
  return value;
}

std::size_t cell_display_width(const nlohmann::json& cell) {
  if (cell.is_boolean()) return cell.get<bool>() ? 4 : 5;
  if (cell.is_number()) return json_number_width(cell);
  if (cell.is_string()) return count_scalars(cell.get_ref<const std::string&>());
  if (cell.is_object()) {
    TaggedCell storage;
    auto tagged = view_tagged_cell(cell, storage);
    if (!tagged) return 0;
    // A formula's result is unknown here, so it counts a flat 12 instead of its text length; a
    // long formula then neither widens the column nor makes it wrap. Dates count their text as
    // given: 2024-01-31 counts 10.
    return tagged->kind == "formula" ? 12 : count_scalars(tagged->value);
  }
  return 0;
}

// The column must be a valid index. write_sheet calls the two parts itself because it also needs
// the widest cell for wrapping.
double default_column_width(const SheetSpec& sheet, std::size_t column) {
  return width_for(sheet.columns[column], widest_cell(sheet, column));
}

std::expected<CreatedWorkbook, std::string> create_spreadsheet(nlohmann::json arguments,
                                                               const std::filesystem::path& scratch_folder) {
  auto request = read_workbook_request(std::move(arguments));
  if (!request) return std::unexpected(std::move(request.error()));
  auto name = validate_workbook_request(*request);
  if (!name) return std::unexpected(std::move(name.error()));
  // The name returned by validation replaces the requested one, so the result carries the name
  // that passed.
  request->filename = std::move(*name);
  CreatedWorkbook created{.filename = request->filename, .bytes = {}, .notes = {}, .validation = validation_summary(*request)};
  auto bytes = render_workbook(*request, scratch_folder);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Runs before the bytes are moved into the result, so a workbook that differs from the request
  // is never returned.
  if (auto checked = validate_written_workbook(*bytes, request->sheets); !checked)
    return std::unexpected(std::move(checked.error()));
  created.bytes = std::move(*bytes);
  if (created.validation["formulaCount"].get<std::uint64_t>() > 0) created.notes.emplace_back(kFormulaNote);
  return created;
}

}  // namespace morvane::documents
