/*
 * Reads xlsb packages, whose parts are streams of binary records. read_xlsb loads relationships,
 * shared strings and styles first, because sheets and cells refer to them by id or index, then
 * follows the sheet records of workbook.bin and hands each part to read_binary_sheet. RecordStream
 * cuts the parts into records, and the small decoders check lengths before they read. A sheet that
 * fails keeps its error in its own slot, while a failure in workbook.bin, the relationships or the
 * shared strings ends the whole read.
 */
#include <cstring>
#include <map>

#include "documents/detail/office/workbook_readers.hpp"

namespace morvane::documents::detail {

namespace {

// One BIFF12 record: a type and a length, each written in 7-bit groups.
struct Record {
  std::uint32_t type = 0;
  // A view into the bytes given to the stream, valid only as long as that buffer lives.
  std::string_view data;
};

class RecordStream {
 public:
  explicit RecordStream(std::string_view bytes) : bytes_(bytes) {}
  // False at the end or on a damaged record.
  bool next(Record& record) {
    std::uint32_t type = 0, size = 0;
    // Compares the size with what is left; at_ never passes the end, so the subtraction cannot
    // wrap.
    if (!varint(type, 2) || !varint(size, 4) || bytes_.size() - at_ < size) return false;
    record = {type, bytes_.substr(at_, size)};
    at_ += size;
    return true;
  }

 private:
  // Low group first, with the high bit saying that another byte follows. The bytes E9 04 give 0x69
  // + (4 << 7) = 617, the type kCellXfsBegin.
  bool varint(std::uint32_t& value, int max_bytes) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ >= bytes_.size()) return false;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    // The number ends at max_bytes even if the last byte has its high bit set. Four groups make 28
    // bits, so the value always fits.
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Gives 0 when the data is too short; a caller that must tell this from a stored 0 checks the size
// itself. memcpy is used because the offset need not be aligned.
std::uint32_t le_u32(std::string_view data, std::size_t at) {
  if (data.size() < at + 4) return 0;
  std::uint32_t value;
  std::memcpy(&value, data.data() + at, 4);
  return value;
}

double le_f64(std::string_view data, std::size_t at) {
  if (data.size() < at + 8) return 0;
  double value;
  std::memcpy(&value, data.data() + at, 8);
  return value;
}

// An XLWideString: a 32-bit count of UTF-16 units, then the units.
bool wide_string(std::string_view data, std::size_t& at, std::string& out) {
  const std::uint32_t units = le_u32(data, at);
  // A count that could not be read came back as 0 and is caught by the first test, which also
  // keeps the subtraction from wrapping. Halving the remaining bytes avoids doubling a count that
  // could overflow. On failure neither at nor out has changed; on success at stands just past the
  // string, ready for the next one.
  if (data.size() < at + 4 || (data.size() - at - 4) / 2 < units) return false;
  at += 4;
  out.clear();
  for (std::uint32_t i = 0; i < units; ++i) {
    char32_t unit = static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8);
    at += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // low half is used up here, hence the extra step of at and i.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
        ++i;
      }
    }
    // A surrogate still here had no partner and has no valid UTF-8 form, so it becomes the
    // replacement character.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    // Written as one to four UTF-8 bytes by size: 0xE9 falls in the second case and gives C3 A9.
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (unit >> 18));
      out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return true;
}

std::string error_literal(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR!";
  }
}

// Bit 1 chooses between a 30-bit signed integer and the top 30 bits of a double, and bit 0 asks
// for a division by 100. 49383 is (12345 << 2) | 3, so it gives 12345 / 100 = 123.45.
double rk_number(std::uint32_t rk) {
  double value;
  if ((rk & 0x02) != 0) {
    // The cast to a signed type comes before the shift, so that negative numbers keep their sign.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The low 34 bits of the double are zero: 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 0x01) != 0 ? value / 100 : value;
}

// The cell records run without a gap from kCellRk to kFormulaError; the range test in
// read_binary_sheet depends on it.
constexpr std::uint32_t kRowHeader = 0, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5, kCellString = 6,
                        kCellSharedString = 7, kFormulaString = 8, kFormulaNumber = 9, kFormulaBool = 10,
                        kFormulaError = 11, kSharedStringItem = 19, kFormat = 44, kCellFormat = 47,
                        kCellXfsBegin = 617, kCellXfsEnd = 618, kBundleSheet = 156, kWorkbookProperties = 153;

// The result is indexed by a cell's style number. A missing or unreadable styles part gives an
// empty list, and date cells then come out as plain numbers instead of failing the workbook.
std::vector<DateFormat> binary_style_dates(const OfficePackage& package) {
  std::vector<DateFormat> styles;
  if (!package.contains("xl/styles.bin")) return styles;
  auto bytes = package.read("xl/styles.bin");
  if (!bytes) return styles;
  std::map<int, std::string> codes;
  RecordStream stream(*bytes);
  Record record;
  // Cells count only the formats inside this block; taking in format records from elsewhere would
  // shift every index after them.
  bool in_cell_xfs = false;
  while (stream.next(record)) {
    if (record.type == kFormat && record.data.size() >= 2) {
      const int id = static_cast<unsigned char>(record.data[0]) | (static_cast<unsigned char>(record.data[1]) << 8);
      std::size_t at = 2;
      std::string code;
      if (wide_string(record.data, at, code)) codes[id] = std::move(code);
    } else if (record.type == kCellXfsBegin) {
      in_cell_xfs = true;
    } else if (record.type == kCellXfsEnd) {
      in_cell_xfs = false;
    } else if (record.type == kCellFormat && in_cell_xfs && record.data.size() >= 4) {
      const int id = static_cast<unsigned char>(record.data[2]) | (static_cast<unsigned char>(record.data[3]) << 8);
      // Codes are looked up as formats are met, so they must come earlier in the stream. An id
      // without a code of its own is classified by the id alone.
      const auto code = codes.find(id);
      styles.push_back(classify_number_format(id, code == codes.end() ? std::string_view() : code->second));
    }
  }
  return styles;
}

std::expected<SheetGrid, std::string> read_binary_sheet(const OfficePackage& package, const std::string& part,
                                                 const std::vector<std::string>& strings,
                                                 const std::vector<DateFormat>& styles, const CellFilter* filter,
                                                 std::size_t sheet) {
  auto bytes = package.read(part);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  SheetGrid grid;
  RecordStream stream(*bytes);
  Record record;
  // Cell records carry only a column; their row is that of the last row header.
  std::uint64_t row = 0;
  while (stream.next(record)) {
    if (record.type == kRowHeader) {
      row = le_u32(record.data, 0);
      continue;
    }
    // Passes over records that are not cells and those too short for the column and style read
    // next.
    if (record.type < kCellRk || record.type > kFormulaError || record.data.size() < 8) continue;
    const std::uint64_t column = le_u32(record.data, 0);
    // Only the low 24 bits are the style index; left in, the top byte could push it past the list.
    const std::uint32_t style = le_u32(record.data, 4) & 0xFFFFFF;
    WorkbookCell cell;
    std::size_t at = 8;
    switch (record.type) {
      case kCellRk:
      case kCellReal:
      case kFormulaNumber:
        cell.kind = WorkbookCell::Kind::floating;
        cell.number = record.type == kCellRk ? rk_number(le_u32(record.data, 8)) : le_f64(record.data, 8);
        // The number itself stays as stored and only its kind changes. A style outside the list
        // leaves a plain number.
        if (style < styles.size() && styles[style].date) {
          cell.kind = WorkbookCell::Kind::date_time;
          cell.duration = styles[style].duration;
        }
        break;
      case kCellError:
      case kFormulaError:
        cell.kind = WorkbookCell::Kind::error;
        cell.text = error_literal(record.data.size() > 8 ? static_cast<unsigned char>(record.data[8]) : 0);
        break;
      case kCellBool:
      case kFormulaBool:
        cell.kind = WorkbookCell::Kind::boolean;
        cell.boolean = record.data.size() > 8 && record.data[8] != 0;
        break;
      case kCellString:
      case kFormulaString:
        cell.kind = WorkbookCell::Kind::string;
        // Goes on to the next record, so a cell with a damaged string is dropped and the sheet is
        // still read.
        if (!wide_string(record.data, at, cell.text)) continue;
        break;
      case kCellSharedString: {
        const std::uint32_t index = le_u32(record.data, 8);
        // An index past the shared strings drops the cell in the same way.
        if (index >= strings.size()) continue;
        cell.kind = WorkbookCell::Kind::string;
        cell.text = strings[index];
        break;
      }
      default: continue;
    }
    grid.add({row, column, std::move(cell)}, filter, sheet);
  }
  grid.finish();
  return grid;
}

}  // namespace

std::expected<Workbook, std::string> read_xlsb(const OfficePackage& package, const CellFilter* filter) {
  auto bytes = package.read("xl/workbook.bin");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto relations = package_relationships(package, "xl/_rels/workbook.bin.rels", "xl/");
  if (!relations) return std::unexpected(std::move(relations.error()));
  std::vector<std::string> strings;
  if (package.contains("xl/sharedStrings.bin")) {
    auto shared = package.read("xl/sharedStrings.bin");
    // The part may be absent, but one that is there and cannot be read fails the workbook, as
    // cells could not find their text.
    if (!shared) return std::unexpected(std::move(shared.error()));
    RecordStream stream(*shared);
    Record record;
    while (stream.next(record)) {
      if (record.type != kSharedStringItem) continue;
      std::size_t at = 1;  // flags byte
      std::string text;
      // The result is ignored because a damaged item must still take its place: it adds an empty
      // string, and the indexes after it stay right.
      wide_string(record.data, at, text);
      strings.push_back(std::move(text));
    }
  }
  const std::vector<DateFormat> styles = binary_style_dates(package);
  Workbook workbook;
  RecordStream stream(*bytes);
  Record record;
  while (stream.next(record)) {
    if (record.type == kWorkbookProperties) {
      workbook.date1904 = (le_u32(record.data, 0) & 0x01) != 0;
    } else if (record.type == kBundleSheet && record.data.size() >= 8) {
      std::size_t at = 8;  // state and sheet id
      std::string relation_id, name;
      // A null relation id (0xFFFFFFFF) names a sheet without a part.
      if (le_u32(record.data, at) == 0xFFFFFFFF) {
        // relation_id stays empty, which leads to the "has no part" error below.
        at += 4;
      } else if (!wide_string(record.data, at, relation_id)) {
        return std::unexpected(std::string("damaged sheet record in workbook.bin"));
      }
      if (!wide_string(record.data, at, name)) return std::unexpected(std::string("damaged sheet record in workbook.bin"));
      workbook.sheet_names.push_back(name);
      std::string part;
      for (const auto& [id, target] : *relations) {
        // The loop runs to the end, so the last of several relations with one id wins.
        if (id == relation_id) part = target;
      }
      const std::size_t sheet = workbook.sheets.size();
      // Tested before the filter, so a sheet without a part reports its error even when the filter
      // would skip it.
      if (part.empty()) {
        workbook.sheets.emplace_back(std::unexpected("sheet '" + name + "' has no part"));
      } else if (filter != nullptr && !filter->reads(sheet, name)) {
        // An empty grid holds the place of a skipped sheet, so that sheets and sheet_names keep
        // matching.
        workbook.sheets.emplace_back(SheetGrid{});
      } else {
        workbook.sheets.push_back(read_binary_sheet(package, part, strings, styles, filter, sheet));
      }
    }
  }
  return workbook;
}

}  // namespace morvane::documents::detail
