#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// "<folder>/../lib/morvane/<file_name>" and then "<folder>/<file_name>":
// where the program's own libraries are installed, or built beside it;
// those that exist, in that order.
std::vector<std::filesystem::path> installed_library_candidates(const std::filesystem::path& executable_folder,
                                                                const std::filesystem::path& file_name);

// The folder of the running program.
std::optional<std::filesystem::path> executable_folder();

// Loads one of the program's own modules from the installation folder (never
// from a search path), kept loaded for the life of the process, and returns
// its entry point; the error says which file failed and why. Parts of the
// program that pull in many libraries live in such modules so that a start
// that does not use them maps none of those libraries.
std::expected<void*, std::string> load_program_module(const char* file_name, const char* entry);

// The table a module's entry point hands out, loaded once and kept; the error
// says why the module could not be loaded, and a later call tries again.
template <class Table>
std::expected<const Table*, std::string> program_module_table(const char* file_name, const char* entry) {
  static std::mutex mutex;
  static const Table* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto found = load_program_module(file_name, entry);
  if (!found) return std::unexpected(std::move(found.error()));
  using Entry = const Table* (*)();
  loaded = reinterpret_cast<Entry>(*found)();
  return loaded;
}

}  // namespace morvane
