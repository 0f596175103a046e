/*
 * Reads a worksheet's cells with expat and passes them on one by one, without building a tree.
 * stream_sheet_cells feeds the text in chunks to callbacks on a SheetParser, which follows the
 * nesting by depth and gathers the raw strings of the current cell. When the cell closes,
 * xlsx_cell_value gives those strings a kind and a value, and the result is emitted. Cells go out
 * before the rest of the sheet is parsed, so a caller must discard them if an error comes back.
 */
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "documents/detail/office/xlsx_sheet_stream.hpp"

namespace morvane::documents::detail {

namespace {

// The parser is created without namespace handling, so names arrive as written, prefix included;
// "x:row" and "row" have to compare equal.
std::string_view local(const XML_Char* name) {
  const std::string_view full = name;
  const std::size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Expat passes names and values in alternating slots closed by a null pointer, hence the step of
// two. The result belongs to expat and is valid only during the callback.
const XML_Char* attribute(const XML_Char** attributes, std::string_view name) {
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    if (local(attributes[i]) == name) return attributes[i + 1];
  }
  return nullptr;
}

// The sheet's cells as the parser meets them: one cell at a time is held.
struct SheetParser {
  XML_Parser parser = nullptr;
  const std::vector<std::string>& strings;
  const std::vector<DateFormat>& styles;
  const std::function<void(PlacedCell)>& emit;
  std::string failure;

  // Counts the open elements, the root being 1. In a usual sheet sheetData is at 2, row at 3, c at
  // 4 and v, f or is at 5.
  int depth = 0;
  int sheet_data_depth = -1;  // depth of sheetData, when inside it
  bool in_row = false;
  bool in_cell = false;
  // Indexes count from 0. The next_ fields hold the place of a row or cell that comes without an r
  // attribute.
  std::uint64_t next_row = 0, row_index = 0, next_column = 0;

  std::uint64_t cell_row = 0, cell_column = 0;
  std::string type;
  std::uint64_t style = 0;
  bool has_value = false;
  std::string value, formula, inline_text;
  // What character data goes to: nothing, the value, the formula, or the
  // inline string's text (phonetic runs left out).
  std::string* collecting = nullptr;
  int inline_depth = -1;  // depth of <is>, when inside it
  int phonetic_depth = -1;

  void start(const XML_Char* raw, const XML_Char** attributes) {
    ++depth;
    const std::string_view name = local(raw);
    if (sheet_data_depth < 0) {
      // Only a direct child of the root counts, so an element of the same name deeper in some
      // extension is passed over.
      if (name == "sheetData" && depth == 2) sheet_data_depth = depth;
      return;
    }
    if (!in_row) {
      if (name != "row" || depth != sheet_data_depth + 1) return;
      in_row = true;
      row_index = next_row;
      if (const auto* r = attribute(attributes, "r")) {
        const unsigned long long value = std::strtoull(r, nullptr, 10);
        // A number that is missing, unreadable or 0 leaves the row at its counted place.
        if (value > 0) row_index = value - 1;
      }
      next_row = row_index + 1;
      next_column = 0;
      return;
    }
    if (!in_cell) {
      if (name != "c" || depth != sheet_data_depth + 2) return;
      in_cell = true;
      cell_row = row_index;
      cell_column = next_column;
      // The result can be ignored because parse_cell_reference leaves both indexes alone on
      // failure, and the cell then keeps its counted place.
      if (const auto* r = attribute(attributes, "r")) parse_cell_reference(r, cell_row, cell_column);
      next_column = cell_column + 1;
      const auto* t = attribute(attributes, "t");
      type = t != nullptr ? t : "n";
      const auto* s = attribute(attributes, "s");
      style = s != nullptr ? std::strtoull(s, nullptr, 10) : 0;
      // The strings are filled by appending, so what the previous cell left has to be cleared
      // before this cell's children arrive.
      has_value = false;
      value.clear();
      formula.clear();
      inline_text.clear();
      collecting = nullptr;
      inline_depth = phonetic_depth = -1;
      return;
    }
    const int cell_depth = sheet_data_depth + 2;
    if (inline_depth >= 0) {
      // While phonetic_depth is set, t elements are not collected; end clears it when the element
      // at that same depth closes.
      if (name == "rPh" && phonetic_depth < 0) phonetic_depth = depth;
      // Text of <t> right under <is> or under one of its runs.
      if (name == "t" && phonetic_depth < 0 && depth <= inline_depth + 2) collecting = &inline_text;
      return;
    }
    // Only direct children of the cell are looked at, so a v or f nested in something else inside
    // it cannot add to the value.
    if (depth != cell_depth + 1) return;
    if (name == "v") {
      has_value = true;
      collecting = &value;
    } else if (name == "f") {
      collecting = &formula;
    } else if (name == "is") {
      inline_depth = depth;
    }
  }

  // Undoes what start set for the same element. The depth is lowered last, so that both tags of an
  // element compare at the same depth. The -1 markers never match here, because the depth is at
  // least 1.
  void end(const XML_Char* raw) {
    const std::string_view name = local(raw);
    // Without this, white space between a closing tag and the next element would be appended to
    // the value or formula.
    collecting = nullptr;
    if (phonetic_depth == depth) phonetic_depth = -1;
    if (inline_depth == depth) inline_depth = -1;
    if (in_cell && depth == sheet_data_depth + 2 && name == "c") {
      finish_cell();
      in_cell = false;
    } else if (in_row && depth == sheet_data_depth + 1) {
      in_row = false;
    } else if (depth == sheet_data_depth) {
      sheet_data_depth = -1;
    }
    --depth;
  }

  void finish_cell() {
    WorkbookCell cell;
    cell.formula = std::move(formula);
    // A moved-from string has no specified content, so it is emptied explicitly.
    formula.clear();
    // A cell with nothing to report, such as one that carries only a style, is not emitted.
    if (!xlsx_cell_value(type, style, has_value, value, inline_text, strings, styles, cell)) return;
    emit({cell_row, cell_column, std::move(cell)});
  }

  // Expat may deliver one run of text in several calls, at a chunk border or a line break for
  // instance, so the pieces are appended.
  void text(const XML_Char* data, int length) {
    if (collecting != nullptr) collecting->append(data, static_cast<std::size_t>(length));
  }

  void refuse(std::string text) {
    if (failure.empty()) failure = std::move(text);
    // Stopping makes XML_Parse return an error with a generic abort code, which is why
    // stream_sheet_cells looks at failure before it asks expat for a message.
    XML_StopParser(parser, XML_FALSE);
  }
};

// XML_Parse takes its length as an int, and a chunk of 1,048,576 bytes fits whatever the size of
// the sheet.
constexpr std::size_t kChunk = 1 << 20;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// strtoull's value of the text, read in place where it is plain digits.
unsigned long long whole_number(std::string_view text) {
  unsigned long long value = 0;
  if (all_digits(text)) {
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too many for 64 bits fail here and go to strtoull, which returns the largest value;
    // as a string index that is out of range.
    if (read.ec == std::errc()) return value;
  }
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

// strtod's value of the text. A plain decimal ("-12.5", "3e-7") is read in
// place, where both round the same; anything else goes to strtod itself.
double decimal_number(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('-')) body.remove_prefix(1);
  const std::size_t exponent = body.find_first_of("eE");
  // For "-12.5e3" the mantissa is "12.5" and the power "3", so it is plain. Forms like ".5", "1."
  // or "+2" fail the digit tests and go to strtod.
  std::string_view mantissa = body.substr(0, exponent);
  const std::size_t point = mantissa.find('.');
  const bool plain_mantissa = point == std::string_view::npos
                                  ? all_digits(mantissa)
                                  : all_digits(mantissa.substr(0, point)) && all_digits(mantissa.substr(point + 1));
  bool plain = plain_mantissa;
  if (plain && exponent != std::string_view::npos) {
    std::string_view power = body.substr(exponent + 1);
    if (power.starts_with('-') || power.starts_with('+')) power.remove_prefix(1);
    plain = all_digits(power);
  }
  if (plain) {
    double value = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value out of range for a double fails here too, and strtod then supplies its own result
    // for it.
    if (read.ec == std::errc() && read.ptr == text.data() + text.size()) return value;
  }
  // strtod needs a terminating null, which a view does not promise, so the text is copied.
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

// Reads a reference such as "AB12" into indexes from 0: the letters give 1 * 26 + 2 = 28, so the
// column is 27, and the row is 11. Lower-case letters, "$" signs, a row of 0 and anything after
// the digits are refused. The outputs are written only on success, and callers rely on that.
bool parse_cell_reference(std::string_view text, std::uint64_t& row, std::uint64_t& column) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  // The limit ends the loop long before col could overflow; the letters left over then make the
  // number fail to parse.
  while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z' && col < (1ull << 40)) {
    col = col * 26 + static_cast<std::uint64_t>(text[i++] - 'A' + 1);
  }
  if (i == 0 || i == text.size()) return false;
  std::uint64_t r = 0;
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), r);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || r == 0) return false;
  row = r - 1;
  column = col - 1;
  return true;
}

// Gives a cell its kind and value from the raw strings. It resets every field it may set except
// the formula, which the caller must have filled in already. False means the cell is to be left
// out: it has neither value nor formula, or its string index is beyond the table.
bool xlsx_cell_value(std::string_view type, std::uint64_t style, bool has_value, std::string_view value,
                     std::string_view inline_text, const std::vector<std::string>& strings,
                     const std::vector<DateFormat>& styles, WorkbookCell& cell) {
  using Kind = WorkbookCell::Kind;
  cell.kind = Kind::empty;
  cell.integer = 0;
  cell.number = 0;
  cell.boolean = cell.duration = false;
  cell.text.clear();
  if (type == "inlineStr") {
    cell.kind = Kind::string;
    cell.text.assign(inline_text);
  } else if (!has_value) {
    // A formula without a stored result is kept, with its kind left as empty.
    return !cell.formula.empty();
  } else if (type == "s") {
    const unsigned long long index = whole_number(value);
    if (index >= strings.size()) return false;
    cell.kind = Kind::string;
    cell.text.assign(strings[index]);
  } else if (type == "str" || type == "e" || type == "d") {
    cell.kind = type == "str" ? Kind::string : type == "e" ? Kind::error : Kind::iso_date_time;
    cell.text.assign(value);
  } else if (type == "b") {
    cell.kind = Kind::boolean;
    cell.boolean = value == "1";
  } else {
    cell.kind = Kind::floating;
    cell.number = decimal_number(value);
    // A style index past the list counts as no date. For a date the number stays as stored:
    // 45000.5 remains 45000.5, and only the kind and the duration flag tell it apart.
    if (style < styles.size() && styles[style].date) {
      cell.kind = Kind::date_time;
      cell.duration = styles[style].duration;
    }
  }
  return true;
}

std::expected<void, std::string> stream_sheet_cells(std::string_view xml, const std::vector<std::string>& strings,
                                                    const std::vector<DateFormat>& styles,
                                                    const std::function<void(PlacedCell)>& emit) {
  // The state holds references to the arguments and serves for this call only. It is declared
  // before the parser, so it outlives the parser that points to it.
  SheetParser state{.strings = strings, .styles = styles, .emit = emit};
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<SheetParser*>(data)->start(name, attributes);
      },
      [](void* data, const XML_Char* name) { static_cast<SheetParser*>(data)->end(name); });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
    static_cast<SheetParser*>(data)->text(text, length);
  });
  // A sheet has no document type: one here could only define entities.
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<SheetParser*>(data)->refuse("a document type declaration is not allowed in a sheet");
  });
  // The end is tested after parsing, so an empty text still reaches expat once and comes back as
  // an error.
  for (std::size_t at = 0;;) {
    const std::size_t length = std::min(kChunk, xml.size() - at);
    const bool last = at + length == xml.size();
    // The final flag goes with the last chunk alone; it is what makes expat report elements that
    // were never closed. A tag cut by a chunk border is held by expat until the next call.
    if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      if (!state.failure.empty()) return std::unexpected(std::move(state.failure));
      return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at offset " +
                             std::to_string(XML_GetCurrentByteIndex(parser.get())));
    }
    at += length;
    if (last) break;
  }
  return {};
}

}  // namespace morvane::documents::detail
