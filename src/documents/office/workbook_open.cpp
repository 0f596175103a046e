/*
 * Chooses the reader for a workbook, by the format the caller names or by the parts found inside
 * the package, and hands back the reader's result. A package that fails to open ends either route
 * with its own error text.
 */
#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/workbook_readers.hpp"
#include "documents/office/workbook.hpp"

namespace morvane::documents {

std::expected<Workbook, std::string> open_workbook(std::string_view format, const std::string& path,
                                                   std::string_view bytes, const CellFilter* filter) {
  // This is decided before the package is opened, because an xls file is not a zip package. The
  // reader gets the path, and bytes goes unused.
  if (format == "xls") return detail::read_xls(path, filter);
  auto package = detail::OfficePackage::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  if (format == "xlsx") return detail::read_xlsx(*package, filter);
  if (format == "xlsb") return detail::read_xlsb(*package, filter);
  if (format == "ods") return detail::read_ods(*package, filter);
  return std::unexpected("unsupported workbook format '" + std::string(format) + "'");
}

std::expected<Workbook, std::string> open_workbook_bytes(std::string_view bytes) {
  auto package = detail::OfficePackage::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  // The main part's name tells the format, and the first match decides.
  if (package->contains("xl/workbook.xml")) return detail::read_xlsx(*package);
  if (package->contains("xl/workbook.bin")) return detail::read_xlsb(*package);
  if (package->contains("content.xml")) return detail::read_ods(*package);
  return std::unexpected(std::string("the package holds no workbook"));
}

}  // namespace morvane::documents
