#include "documents/office/a1_range.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "documents/office/workbook.hpp"
#include "utils/text.hpp"

namespace morvane::documents {

using nlohmann::json;

namespace {

json inspect(const Workbook& workbook) {
  json sheets = json::array();
  for (std::size_t i = 0; i < workbook.sheet_names.size(); ++i) {
    if (workbook.sheets[i]) {
      sheets.push_back({{"name", workbook.sheet_names[i]},
                        {"height", workbook.sheets[i]->height()},
                        {"width", workbook.sheets[i]->width()}});
    } else {
      sheets.push_back({{"name", workbook.sheet_names[i]}});
    }
  }
  return {{"sheetCount", workbook.sheet_names.size()}, {"sheets", std::move(sheets)}};
}

ReaderResult read_range(const Workbook& workbook, const json& arguments) {
  std::string sheet_name;
  if (arguments.is_object() && arguments.contains("sheet") && arguments["sheet"].is_string()) {
    sheet_name = arguments["sheet"].get<std::string>();
  } else if (workbook.sheet_names.empty()) {
    return std::unexpected(std::string(kNoWorksheets));
  } else {
    sheet_name = workbook.sheet_names.front();
  }
  const bool has_range = arguments.is_object() && arguments.contains("range") && arguments["range"].is_string();
  auto range = parse_a1_range(has_range ? arguments["range"].get<std::string>() : "A1");
  if (!range) return std::unexpected(std::move(range.error()));
  if (auto count = checked_cell_count(*range); !count) return std::unexpected(std::move(count.error()));
  auto sheet = workbook.sheet(sheet_name);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const SheetGrid& grid = **sheet;
  json rows = json::array();
  for (std::uint64_t r = range->start_row; r <= range->end_row; ++r) {
    json cells = json::array();
    for (std::uint64_t c = range->start_column; c <= range->end_column; ++c) {
      // The grid's frame: A1 is the grid's first cell.
      const WorkbookCell* cell =
          grid.empty || r >= grid.height() || c >= grid.width() ? nullptr : grid.at(grid.first_row + r, grid.first_column + c);
      cells.push_back(cell != nullptr ? preview_cell_value(*cell) : json(nullptr));
    }
    rows.push_back(std::move(cells));
  }
  return json{{"sheet", sheet_name},
              {"range", arguments.is_object() && arguments.contains("range") ? arguments["range"] : json(nullptr)},
              {"rows", std::move(rows)}};
}

json search(const Workbook& workbook, const json& arguments) {
  const std::string query_text =
      arguments.is_object() && arguments.contains("query") && arguments["query"].is_string()
          ? arguments["query"].get<std::string>()
          : std::string();
  const bool case_sensitive = arguments.is_object() && arguments.contains("caseSensitive") &&
                              arguments["caseSensitive"].is_boolean() && arguments["caseSensitive"].get<bool>();
  const std::string query = case_sensitive ? query_text : unicode_lower(query_text);
  const std::uint64_t max_results = bounded_count(arguments, "maxResults", 200, 50);
  json results = json::array();
  const auto hit = [&](const std::string& sheet, std::uint64_t row, std::uint64_t column, std::string raw) {
    results.push_back({{"sheet", sheet}, {"row", row + 1}, {"column", column + 1}, {"raw", std::move(raw)}});
  };
  for (std::size_t i = 0; i < workbook.sheet_names.size() && results.size() < max_results; ++i) {
    if (!workbook.sheets[i] || workbook.sheets[i]->empty) continue;
    const SheetGrid& grid = *workbook.sheets[i];
    if (query.empty()) {
      // Every cell matches, empty ones included, in row-major order.
      for (std::uint64_t r = 0; r < grid.height() && results.size() < max_results; ++r) {
        for (std::uint64_t c = 0; c < grid.width() && results.size() < max_results; ++c) {
          const WorkbookCell* cell = grid.at(grid.first_row + r, grid.first_column + c);
          hit(workbook.sheet_names[i], r, c, cell != nullptr ? cell_text(*cell) : std::string());
        }
      }
      continue;
    }
    for (const PlacedCell& placed : grid.cells) {
      if (results.size() >= max_results) break;
      std::string raw = cell_text(placed.cell);
      const std::string compared = case_sensitive ? raw : unicode_lower(raw);
      if (compared.find(query) == std::string::npos) continue;
      hit(workbook.sheet_names[i], placed.row - grid.first_row, placed.column - grid.first_column, std::move(raw));
    }
  }
  return {{"results", std::move(results)}};
}

}  // namespace

ReaderResult spreadsheet_basic_reader(const OfficeSource& source, const DetectedOfficeFile& file,
                                      std::string_view tool_id, const json& arguments) {
  if (file.format == "csv" || file.format == "tsv") return read_delimited_text(source, file, tool_id, arguments);
  if (file.format != "xlsx" && file.format != "xlsb" && file.format != "xls" && file.format != "ods") {
    return std::unexpected(std::string(kExpectedSpreadsheet));
  }
  auto workbook = open_workbook(file.format, source.path, source.bytes);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  json output;
  if (tool_id == "internal.spreadsheet_basic.search") {
    output = search(*workbook, arguments);
  } else if (tool_id == "internal.spreadsheet_basic.inspect") {
    output = inspect(*workbook);
  } else {
    auto range = read_range(*workbook, arguments);
    if (!range) return std::unexpected(std::move(range.error()));
    output = std::move(*range);
  }
  return reader_result_metadata(file, std::move(output), true, {});
}

}  // namespace morvane::documents
