/*
 * Turns the parts of an xlsx package into a Workbook. read_xlsx first has read_xlsx_sheets gather
 * what the sheets share: names, part names, shared strings and the date kind of each style. It
 * then streams the wanted sheets through read_sheet, one grid per sheet. Cells refer to strings
 * and styles by position, so those lists must keep the file's order with no entry dropped. A
 * broken workbook part, relationship list or string table fails the whole read, while a broken
 * sheet fails only its own slot.
 */
#include <algorithm>
#include <charconv>
#include <map>

#include "documents/detail/office/workbook_readers.hpp"
#include "documents/detail/office/xlsx_sheet_stream.hpp"
#include "documents/detail/office/xml_reading.hpp"
#include "documents/office/a1_range.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents::detail {

namespace {

// Makes a relationship target into a part name without a leading slash. With base
// "xl/worksheets/", "../tables/t1.xml" becomes "xl/tables/t1.xml", and "/xl/styles.xml" becomes
// "xl/styles.xml" whatever the base is.
std::string resolve_target(const std::string& base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string path = base;
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    // The base ends in a slash, which has to go first, or the search below would find that one and
    // remove no folder. Once the path is empty, further "../" steps leave it at the package root.
    if (!path.empty()) path.pop_back();
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }
  return path + std::string(target);
}

// The text of a shared or inline string: every run's text, phonetic runs left out.
void collect_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child);
    if (name == "t") {
      out += child.text().get();
    } else if (name == "r") {
      collect_text(child, out);
    }
  }
}

std::expected<std::vector<std::string>, std::string> shared_strings(const OfficePackage& package,
                                                                   const std::string& name) {
  std::vector<std::string> strings;
  // A workbook without this part is valid and gives an empty list; a part that is there but cannot
  // be read or parsed is an error.
  if (!package.contains(name)) return strings;
  auto bytes = package.read(name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pugi::xml_document document;
  if (auto parsed = parse_xml(document, *bytes, true); !parsed) return std::unexpected(std::move(parsed.error()));
  for (pugi::xml_node item = child_named(document.document_element(), "si"); item; item = item.next_sibling()) {
    if (local_name(item) != "si") continue;
    std::string text;
    collect_text(item, text);
    // An item without text is still added, since leaving it out would shift the index of the
    // strings after it.
    strings.push_back(std::move(text));
  }
  return strings;
}

// The date kind of each cell style index.
std::vector<DateFormat> style_dates(const OfficePackage& package, const std::string& name) {
  std::vector<DateFormat> styles;
  if (!package.contains(name)) return styles;
  auto bytes = package.read(name);
  pugi::xml_document document;
  // Unlike the shared strings, unreadable styles do not fail the read: with an empty list
  // xlsx_cell_value treats numbers as plain numbers.
  if (!bytes || !parse_xml(document, *bytes)) return styles;
  const pugi::xml_node root = document.document_element();
  std::map<int, std::string> codes;
  for (pugi::xml_node format : child_named(root, "numFmts").children()) {
    codes[format.attribute("numFmtId").as_int()] = format.attribute("formatCode").as_string();
  }
  for (pugi::xml_node xf : child_named(root, "cellXfs").children()) {
    // Comments and other non-element nodes must not count, because a cell's s attribute is the
    // position among the xf elements.
    if (xf.type() != pugi::node_element) continue;
    const int id = xf.attribute("numFmtId").as_int();
    const auto code = codes.find(id);
    // An id with no code of its own passes an empty code, so only the built-in ranges can make it
    // a date.
    styles.push_back(classify_number_format(id, code == codes.end() ? std::string_view() : code->second));
  }
  return styles;
}

// The cell count a sheet's <dimension> announces near its start, at most one
// cell per 32 bytes of the sheet: room made for a whole read at once, which
// the sheet's own text bounds whatever it claims.
std::size_t announced_cells(std::string_view xml) {
  // Only the first 4096 bytes are searched. A dimension further on, or written in another form,
  // gives 0, which costs the reservation and nothing else.
  const std::string_view head = xml.substr(0, 4096);
  const std::string_view tag = "<dimension ref=\"";
  const std::size_t at = head.find(tag);
  if (at == std::string_view::npos) return 0;
  const std::size_t from = at + tag.size();
  const std::size_t to = head.find('"', from);
  if (to == std::string_view::npos) return 0;
  const auto range = parse_a1_range(head.substr(from, to - from));
  if (!range) return 0;
  const std::uint64_t rows = range->end_row - range->start_row + 1;
  const std::uint64_t columns = range->end_column - range->start_column + 1;
  const std::uint64_t bound = xml.size() / 32;
  // Comparing each side with the bound first means the product below multiplies only numbers no
  // larger than the bound. For a sheet of 64,000 bytes the bound is 2000: "A1:J100" reserves 1000
  // cells, while a range of a million rows reserves 2000.
  if (rows > bound || columns > bound) return static_cast<std::size_t>(bound);
  return static_cast<std::size_t>(std::min<std::uint64_t>(rows * columns, bound));
}

// Reads one sheet part into a grid. The filter and the sheet's index go to grid.add with each
// cell, and a parse error drops the cells gathered up to that point along with the grid.
std::expected<SheetGrid, std::string> read_sheet(const OfficePackage& package, const std::string& part,
                                                 const std::vector<std::string>& strings,
                                                 const std::vector<DateFormat>& styles, const CellFilter* filter,
                                                 std::size_t sheet) {
  auto bytes = package.read(part);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto valid = check_utf8(*bytes); !valid) return std::unexpected(std::move(valid.error()));
  SheetGrid grid;
  // Under a filter the announced size says little about how many cells will be kept, so no room is
  // set aside.
  if (filter == nullptr) grid.cells.reserve(announced_cells(*bytes));
  auto read = stream_sheet_cells(*bytes, strings, styles,
                                 [&](PlacedCell placed) { grid.add(std::move(placed), filter, sheet); });
  if (!read) return std::unexpected(std::move(read.error()));
  grid.finish();
  return grid;
}

}  // namespace

// Lists the id and the resolved part name of each relationship in file order. A missing
// relationship part gives an empty list and not an error, and repeated ids are kept as they come.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> package_relationships(
    const OfficePackage& package, const std::string& rels_name, const std::string& base) {
  std::vector<std::pair<std::string, std::string>> targets;
  if (!package.contains(rels_name)) return targets;
  auto bytes = package.read(rels_name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pugi::xml_document document;
  if (auto parsed = parse_xml(document, *bytes); !parsed) return std::unexpected(std::move(parsed.error()));
  for (pugi::xml_node relation : document.document_element().children()) {
    if (relation.type() != pugi::node_element) continue;
    targets.emplace_back(relation.attribute("Id").as_string(), resolve_target(base, relation.attribute("Target").as_string()));
  }
  return targets;
}

// Decides from the built-in id first and from the format code only if the id settles nothing. The
// scan looks for date and time letters outside of quoted text, escaped characters and brackets; a
// code without any, such as "0.00", is a plain number.
DateFormat classify_number_format(int builtin_id, std::string_view code) {
  if ((builtin_id >= 14 && builtin_id <= 22) || (builtin_id >= 27 && builtin_id <= 36) ||
      (builtin_id >= 45 && builtin_id <= 47) || (builtin_id >= 50 && builtin_id <= 58)) {
    return {true, builtin_id == 46};
  }
  DateFormat format;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      i = code.find('"', i + 1);
      // An unclosed quote ends the scan. Going on would let the loop's increment wrap i from npos
      // to 0 and start the code over without end.
      if (i == std::string_view::npos) break;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, underscore or asterisk is literal, padding or fill, so
      // the "d" in "0\d" does not make a date.
      ++i;
    } else if (c == '[') {
      const std::size_t end = code.find(']', i);
      if (end == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, end - i - 1);
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                              inside[0] == 's' || inside[0] == 'S')) {
        format.date = format.duration = true;
      }
      // Jumping past the bracket keeps its letters out of the test below: in "[Red]0.00" the "d"
      // would otherwise turn a number format into a date.
      i = end;
    } else if (c == ';') {
      break;  // the first section decides
    } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
      format.date = true;
    }
  }
  return format;
}

// Loads what is needed before a sheet can be read. The relationships come first, as they name the
// string and style parts and link the sheets to theirs. names and parts grow together, so an index
// means the same sheet in both.
std::expected<XlsxSheets, std::string> read_xlsx_sheets(const OfficePackage& package) {
  auto bytes = package.read("xl/workbook.xml");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pugi::xml_document document;
  if (auto parsed = parse_xml(document, *bytes); !parsed) return std::unexpected(std::move(parsed.error()));
  auto relations = package_relationships(package, "xl/_rels/workbook.xml.rels", "xl/");
  if (!relations) return std::unexpected(std::move(relations.error()));
  // These names apply when no relationship ends in the expected file name; if several do, the last
  // one wins.
  std::string strings_part = "xl/sharedStrings.xml", styles_part = "xl/styles.xml";
  for (const auto& [id, target] : *relations) {
    if (target.ends_with("sharedStrings.xml")) strings_part = target;
    if (target.ends_with("styles.xml")) styles_part = target;
  }
  auto strings = shared_strings(package, strings_part);
  if (!strings) return std::unexpected(std::move(strings.error()));
  XlsxSheets sheets{.names = {}, .parts = {}, .strings = std::move(*strings), .styles = style_dates(package, styles_part)};
  const pugi::xml_node root = document.document_element();
  const std::string_view date1904 = child_named(root, "workbookPr").attribute("date1904").as_string();
  // Both spellings of an XML boolean are accepted, and a missing attribute reads as an empty
  // string and so as false.
  sheets.date1904 = date1904 == "1" || date1904 == "true";
  for (pugi::xml_node sheet : child_named(root, "sheets").children()) {
    if (sheet.type() != pugi::node_element) continue;
    sheets.names.push_back(sheet.attribute("name").as_string());
    // The file writes this attribute with a namespace prefix, usually as r:id, which a lookup of
    // the bare name "id" would miss.
    const std::string id = attribute_named(sheet, "id").as_string();
    std::string part;
    for (const auto& [relation_id, target] : *relations) {
      if (relation_id == id) part = target;
    }
    // A sheet whose id matches no relationship gets an empty part, so the lists stay in step and
    // read_xlsx can report that sheet alone.
    sheets.parts.push_back(std::move(part));
  }
  return sheets;
}

std::expected<Workbook, std::string> read_xlsx(const OfficePackage& package, const CellFilter* filter) {
  auto sheets = read_xlsx_sheets(package);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  Workbook workbook;
  workbook.date1904 = sheets->date1904;
  // The names are moved out of sheets here, so the loop below has to use workbook.sheet_names for
  // its bound and its messages.
  workbook.sheet_names = std::move(sheets->names);
  // Each pass adds exactly one entry to workbook.sheets, which keeps a sheet's index equal to that
  // of its name.
  for (std::size_t index = 0; index < workbook.sheet_names.size(); ++index) {
    const std::string& part = sheets->parts[index];
    if (part.empty()) {
      workbook.sheets.emplace_back(std::unexpected("sheet '" + workbook.sheet_names[index] + "' has no part"));
    } else if (filter != nullptr && !filter->reads(index, workbook.sheet_names[index])) {
      // A sheet the filter leaves out gets an empty grid, and its part is not read from the
      // package at all.
      workbook.sheets.emplace_back(SheetGrid{});
    } else {
      workbook.sheets.push_back(read_sheet(package, part, sheets->strings, sheets->styles, filter, index));
    }
  }
  return workbook;
}

}  // namespace morvane::documents::detail
