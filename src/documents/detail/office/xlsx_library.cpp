#include "documents/detail/office/xlsx_library.hpp"

#include <fmt/format.h>

#include <mutex>

#include "utils/program_module.hpp"

namespace morvane::documents::detail {

std::expected<const XlsxLibrary*, std::string> xlsx_library() {
  static std::mutex mutex;
  static const XlsxLibrary* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto entry = load_program_module(kXlsxModuleFileName, kXlsxModuleEntry);
  if (!entry) return std::unexpected(fmt::format(fmt::runtime(kXlsxModuleMissing), entry.error()));
  loaded = reinterpret_cast<XlsxModuleEntry>(*entry)();
  return loaded;
}

}  // namespace morvane::documents::detail
