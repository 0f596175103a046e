#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/detail/office/office_package.hpp"
#include "documents/office/workbook.hpp"

namespace morvane::documents::detail {

// Whether a number format code shows a date or time, and whether a span.
struct DateFormat {
  bool date = false;
  bool duration = false;
};
DateFormat classify_number_format(int builtin_id, std::string_view code);

// What an xlsx package says before any sheet is read: the sheet names in
// workbook order with their parts (empty for a sheet without one), the
// shared strings and the date kind of each cell style.
struct XlsxSheets {
  std::vector<std::string> names;
  std::vector<std::string> parts;
  std::vector<std::string> strings;
  std::vector<DateFormat> styles;
  bool date1904 = false;
};
std::expected<XlsxSheets, std::string> read_xlsx_sheets(const OfficePackage& package);

// With a filter, only what it asks for is kept (see CellFilter).
std::expected<Workbook, std::string> read_xlsx(const OfficePackage& package, const CellFilter* filter = nullptr);
std::expected<Workbook, std::string> read_xlsb(const OfficePackage& package, const CellFilter* filter = nullptr);
std::expected<Workbook, std::string> read_ods(const OfficePackage& package, const CellFilter* filter = nullptr);
// In a helper process: libfreexl is C reading outside input.
std::expected<Workbook, std::string> read_xls(const std::string& path, const CellFilter* filter = nullptr);

// Relationship targets of a part's .rels, by id, resolved against `base`
// ("xl/").
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> package_relationships(
    const OfficePackage& package, const std::string& rels_name, const std::string& base);


}  // namespace morvane::documents::detail
