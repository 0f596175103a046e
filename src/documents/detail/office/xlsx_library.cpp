/*
 * Fetches the module's function table through program_module_table and turns a failed load into
 * the kXlsxModuleMissing text with the loader's reason filled in.
 */
#include "documents/detail/office/xlsx_library.hpp"

#include <fmt/format.h>

#include "utils/program_module.hpp"

namespace morvane::documents::detail {

std::expected<const XlsxLibrary*, std::string> xlsx_library() {
  auto library = program_module_table<XlsxLibrary>(kXlsxModuleFileName, kXlsxModuleEntry);
  if (!library) return std::unexpected(fmt::format(fmt::runtime(kXlsxModuleMissing), library.error()));
  return *library;
}

}  // namespace morvane::documents::detail
