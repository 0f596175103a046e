/*
 * Fetches the desktop module's function table by the file and entry names both sides share.
 */
#include "shell/desktop_library.hpp"

#include "utils/program_module.hpp"

namespace morvane::shell {

std::expected<const DesktopLibrary*, std::string> desktop_library() {
  return program_module_table<DesktopLibrary>(kDesktopModuleFileName, kDesktopModuleEntry);
}

}  // namespace morvane::shell
