#include "shell/desktop_library.hpp"

#include <mutex>

#include "utils/program_module.hpp"

namespace morvane::shell {

std::expected<const DesktopLibrary*, std::string> desktop_library() {
  static std::mutex mutex;
  static const DesktopLibrary* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto entry = load_program_module(kDesktopModuleFileName, kDesktopModuleEntry);
  if (!entry) return std::unexpected(std::move(entry.error()));
  loaded = reinterpret_cast<DesktopModuleEntry>(*entry)();
  return loaded;
}

}  // namespace morvane::shell
