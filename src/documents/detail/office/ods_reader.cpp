/*
 * Turns the content.xml of an OpenDocument package into a Workbook. read_ods walks the tables,
 * read_rows descends through row groups and expands repeats, and cell_value picks a cell's kind
 * and value from its declared type. The row counter is passed by reference, so positions run on
 * across nested groups. A filter can leave out a whole sheet before its rows are read, and also
 * goes along with each cell handed to the grid.
 */
#include <algorithm>

#include "documents/detail/office/workbook_readers.hpp"
#include "documents/detail/office/xml_reading.hpp"

namespace morvane::documents::detail {

namespace {

// A repeat count of a row or cell; huge runs of empty cells are skipped,
// never expanded.
std::uint64_t repeat(const pugi::xml_node& node, std::string_view name) {
  // A missing attribute counts as 1, and so does a 0, so that a row or cell always moves the
  // position on.
  const std::uint64_t count = attribute_named(node, name).as_ullong(1);
  return count == 0 ? 1 : count;
}

// Gathers the text below a node in document order. Spans, links and other wrappers are entered
// recursively, while annotations are passed over so that a comment does not end up in the cell's
// text.
void paragraph_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      const std::string_view name = local_name(child);
      if (name == "s") {
        // Runs of spaces are stored as an element with a count: "a", an s with c=3 and "b" give
        // "a", three spaces and "b".
        out.append(attribute_named(child, "c").as_ullong(1), ' ');
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "line-break") {
        out += '\n';
      } else if (name != "annotation") {
        paragraph_text(child, out);
      }
    }
  }
}

// For typed cells the value comes from the attribute that belongs to the type, not from the
// displayed paragraphs: a percentage shown as 25% is read as 0.25. Cells of other types, or of
// none, are read from their paragraphs.
WorkbookCell cell_value(const pugi::xml_node& cell) {
  WorkbookCell value;
  const std::string_view type = attribute_named(cell, "value-type").as_string();
  if (type == "float" || type == "percentage" || type == "currency") {
    value.kind = WorkbookCell::Kind::floating;
    value.number = attribute_named(cell, "value").as_double();
  } else if (type == "date") {
    value.kind = WorkbookCell::Kind::iso_date_time;
    value.text = attribute_named(cell, "date-value").as_string();
  } else if (type == "time") {
    value.kind = WorkbookCell::Kind::iso_duration;
    value.text = attribute_named(cell, "time-value").as_string();
  } else if (type == "boolean") {
    value.kind = WorkbookCell::Kind::boolean;
    value.boolean = std::string_view(attribute_named(cell, "boolean-value").as_string()) == "true";
  } else {
    // Tells a cell with an empty paragraph, which is an empty string, from one without paragraphs,
    // which stays empty unless its type is string. It also puts line breaks only between
    // paragraphs.
    bool first = true;
    for (pugi::xml_node paragraph = cell.first_child(); paragraph; paragraph = paragraph.next_sibling()) {
      if (paragraph.type() != pugi::node_element || local_name(paragraph) != "p") continue;
      if (!first) value.text += '\n';
      first = false;
      paragraph_text(paragraph, value.text);
    }
    if (!first || type == "string") value.kind = WorkbookCell::Kind::string;
    // A formula that failed shows its error literal as text.
    if (type.empty() && value.text.starts_with('#') && attribute_named(cell, "formula")) {
      value.kind = WorkbookCell::Kind::error;
    }
  }
  return value;
}

void read_rows(const pugi::xml_node& parent, SheetGrid& grid, std::uint64_t& row, const CellFilter* filter,
               std::size_t sheet) {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    const std::string_view name = local_name(node);
    // Groups only wrap rows, so they are read with the same counter and add no position of their
    // own.
    if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
      read_rows(node, grid, row, filter, sheet);
      continue;
    }
    if (name != "table-row") continue;
    const std::uint64_t rows = repeat(node, "number-rows-repeated");
    std::vector<PlacedCell> cells;
    std::uint64_t column = 0;
    for (pugi::xml_node cell = node.first_child(); cell; cell = cell.next_sibling()) {
      if (cell.type() != pugi::node_element) continue;
      const std::string_view cell_name = local_name(cell);
      // Cells covered by a merge still take up columns; leaving them out would shift everything to
      // their right.
      if (cell_name != "table-cell" && cell_name != "covered-table-cell") continue;
      const std::uint64_t columns = repeat(cell, "number-columns-repeated");
      WorkbookCell value = cell_value(cell);
      value.formula = attribute_named(cell, "formula").as_string();
      // A formula without a value is kept too, so only cells with neither are dropped.
      if (value.kind != WorkbookCell::Kind::empty || !value.formula.empty()) {
        // At most 16384 copies are made, but the column below moves on by the full count, so later
        // cells keep their true place.
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(columns, 16384); ++i) {
          // The row is a placeholder here; the real one is filled in when the row's repeats are
          // expanded below.
          cells.push_back({0, column + i, value});
        }
      }
      column += columns;
    }
    // An empty row repeated a million times costs nothing here: it only moves the counter.
    if (!cells.empty()) {
      for (std::uint64_t r = 0; r < std::min<std::uint64_t>(rows, 1'048'576); ++r) {
        for (const PlacedCell& cell : cells) grid.add({row + r, cell.column, cell.cell}, filter, sheet);
      }
    }
    // Uses the full count even where copies were capped or none were made: a row repeated 5 times
    // from row 2 puts the next one at row 7.
    row += rows;
  }
}

}  // namespace

std::expected<Workbook, std::string> read_ods(const OfficePackage& package, const CellFilter* filter) {
  auto bytes = package.read("content.xml");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pugi::xml_document document;
  if (auto parsed = parse_xml(document, *bytes, true); !parsed) return std::unexpected(std::move(parsed.error()));
  const pugi::xml_node spreadsheet = child_named(child_named(document.document_element(), "body"), "spreadsheet");
  Workbook workbook;
  for (pugi::xml_node table = spreadsheet.first_child(); table; table = table.next_sibling()) {
    if (table.type() != pugi::node_element || local_name(table) != "table") continue;
    workbook.sheet_names.push_back(attribute_named(table, "name").as_string());
    SheetGrid grid;
    std::uint64_t row = 0;
    // sheet_names and sheets grow by one for each table, so this is also the index of the name
    // just added.
    const std::size_t sheet = workbook.sheets.size();
    // A sheet the filter does not want still gets an empty grid below, which keeps later sheet
    // indexes right.
    if (filter == nullptr || filter->reads(sheet, workbook.sheet_names.back())) read_rows(table, grid, row, filter, sheet);
    grid.finish();
    workbook.sheets.emplace_back(std::move(grid));
  }
  return workbook;
}

}  // namespace morvane::documents::detail
