#include "shell/window_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "app/pdf_library_candidates.hpp"

namespace morvane::shell {

std::expected<std::unique_ptr<app::WindowShell>, std::string> load_window_shell(const ShellServices& services) {
  const auto folder = app::executable_folder();
  if (!folder) return std::unexpected(std::string("the program's folder is unknown"));
  const auto candidates = app::installed_library_candidates(*folder, kWindowModuleFileName);
  if (candidates.empty()) {
    return std::unexpected(fmt::format("{} is not installed beside {}", kWindowModuleFileName, folder->string()));
  }
  // Kept loaded for the life of the process: the shell's code lives in it.
  void* module = ::dlopen(candidates.front().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(fmt::format("{}: {}", candidates.front().string(), ::dlerror()));
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(module, kWindowModuleEntry));
  if (entry == nullptr) return std::unexpected(fmt::format("{}: no {}", candidates.front().string(), kWindowModuleEntry));
  return std::unique_ptr<app::WindowShell>(entry(&services));
}

}  // namespace morvane::shell
