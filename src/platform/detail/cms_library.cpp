/*
 * Asks the module loader for the signature module's function table and hands it on, or wraps the
 * loader's reason in kCmsModuleMissing's text.
 */
#include "platform/detail/cms_library.hpp"

#include <fmt/format.h>

#include "utils/program_module.hpp"

namespace morvane::platform::detail {

std::expected<const CmsLibrary*, std::string> cms_library() {
  auto library = program_module_table<CmsLibrary>(kCmsModuleFileName, kCmsModuleEntry);
  if (!library) return std::unexpected(fmt::format(fmt::runtime(kCmsModuleMissing), library.error()));
  return *library;
}

}  // namespace morvane::platform::detail
