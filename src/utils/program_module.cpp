/*
 * Finds the folder of the running executable, looks for a shared library at fixed places relative
 * to it, loads the library and resolves one symbol in it. Each step that fails ends the load with
 * a message, and the symbol's address is returned untyped for the caller to cast.
 */
#include "utils/program_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <system_error>

namespace morvane {

// For the folder /opt/app/bin and the file x.so this checks /opt/app/lib/morvane/x.so, then
// /opt/app/bin/x.so.
std::vector<std::filesystem::path> installed_library_candidates(const std::filesystem::path& executable_folder,
                                                                const std::filesystem::path& file_name) {
  std::vector<std::filesystem::path> candidates = {
      (executable_folder / ".." / "lib" / "morvane" / file_name).lexically_normal(),
      (executable_folder / file_name).lexically_normal(),
  };
  std::vector<std::filesystem::path> found;
  for (const auto& candidate : candidates) {
    std::error_code error;
    // The error_code overload turns a missing or unreadable path into false where the other
    // overload could throw.
    if (std::filesystem::is_regular_file(candidate, error)) found.push_back(candidate);
  }
  return found;
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return std::nullopt;
  return program.parent_path();
}

std::expected<void*, std::string> load_program_module(const char* file_name, const char* entry) {
  const auto folder = executable_folder();
  if (!folder) return std::unexpected(std::string("the program's folder is unknown"));
  auto candidates = installed_library_candidates(*folder, file_name);
#ifdef MORVANE_MODULE_BUILD_FOLDER
  // Test programs live elsewhere in the build tree than the modules.
  if (candidates.empty()) candidates = installed_library_candidates(MORVANE_MODULE_BUILD_FOLDER, file_name);
#endif
  if (candidates.empty()) return std::unexpected(fmt::format("{} is not installed beside {}", file_name, folder->string()));
  // Only the first candidate is tried, so a load failure there is reported without falling back to
  // a second copy. RTLD_NOW brings unresolved functions to light here and not at a later call.
  void* module = ::dlopen(candidates.front().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(fmt::format("{}: {}", candidates.front().string(), ::dlerror()));
  void* symbol = ::dlsym(module, entry);
  if (symbol == nullptr) return std::unexpected(fmt::format("{}: no {}", candidates.front().string(), entry));
  // The module is not closed, which keeps this address valid after the handle goes out of scope.
  return symbol;
}

}  // namespace morvane
