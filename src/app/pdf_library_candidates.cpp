/*
 * Publishes one process-wide list of paths through an atomic pointer: the first set wins, later
 * ones return false, and readers get null until then.
 */
#include "app/pdf_library_candidates.hpp"

#include <atomic>

namespace morvane::app {

namespace {

// Lives for the whole process once set.
std::atomic<const std::vector<std::filesystem::path>*> g_candidates{nullptr};

}  // namespace

bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths) {
  auto* fresh = new std::vector<std::filesystem::path>(std::move(paths));
  const std::vector<std::filesystem::path>* expected = nullptr;
  // Only one caller can swap out the null; a loser deletes its own list, which no reader has seen.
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

}  // namespace morvane::app
