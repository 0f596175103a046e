#include "app/pdf_library_candidates.hpp"

#include <atomic>
#include <system_error>

namespace morvane::app {

namespace {

// Lives for the whole process once set.
std::atomic<const std::vector<std::filesystem::path>*> g_candidates{nullptr};

}  // namespace

bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths) {
  auto* fresh = new std::vector<std::filesystem::path>(std::move(paths));
  const std::vector<std::filesystem::path>* expected = nullptr;
  if (g_candidates.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const std::vector<std::filesystem::path>* pdf_library_candidates() noexcept {
  return g_candidates.load(std::memory_order_acquire);
}

std::vector<std::filesystem::path> resolve_pdf_library_candidates(const std::filesystem::path& executable_folder) {
  return installed_library_candidates(executable_folder, kPdfLibraryFileName);
}

std::vector<std::filesystem::path> installed_library_candidates(const std::filesystem::path& executable_folder,
                                                                const std::filesystem::path& file_name) {
  const std::filesystem::path candidates[] = {
      (executable_folder / ".." / "lib" / "morvane" / file_name).lexically_normal(),
      (executable_folder / file_name).lexically_normal(),
  };
  std::vector<std::filesystem::path> found;
  for (const auto& candidate : candidates) {
    std::error_code error;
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

}  // namespace morvane::app
