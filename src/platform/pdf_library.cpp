/*
 * Keeps the one process-wide list of paths the PDF engine may be loaded from, and turns a single
 * path into a usable engine. The list is published through one atomic pointer, so readers on other
 * threads need no lock. Binding loads the file, calls its entry function and hands back the engine
 * only if it reports the expected interface number.
 */
#include "platform/pdf_library.hpp"

#include <dlfcn.h>

#include <atomic>

#include <fmt/format.h>

namespace morvane::platform {

namespace {

// Lives for the whole process once set.
std::atomic<const std::vector<std::filesystem::path>*> g_candidates{nullptr};

}  // namespace

bool set_pdf_library_candidates(std::vector<std::filesystem::path> paths) {
  auto* fresh = new std::vector<std::filesystem::path>(std::move(paths));
  const std::vector<std::filesystem::path>* expected = nullptr;
  // The strong form cannot fail spuriously, so a failure means a list is already set and the new
  // one can go. Release here pairs with the getter's acquire, which makes the filled vector
  // visible along with its pointer.
  if (g_candidates.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

const std::vector<std::filesystem::path>* pdf_library_candidates() noexcept {
  return g_candidates.load(std::memory_order_acquire);
}

std::vector<std::filesystem::path> resolve_pdf_library_candidates(const std::filesystem::path& executable_folder) {
  // For /opt/app/bin this gives /opt/app/lib/morvane/libmorvane_pdf.so, then
  // /opt/app/bin/libmorvane_pdf.so. The .. is folded as text, without consulting the disk.
  return {(executable_folder / ".." / "lib" / "morvane" / kPdfLibraryFileName).lexically_normal(),
          (executable_folder / kPdfLibraryFileName).lexically_normal()};
}

std::expected<const MorvanePdfEngine*, std::string> bind_pdf_engine(const std::filesystem::path& file) {
  if (!file.is_absolute()) return std::unexpected(std::string("not an absolute path"));
  // A path with a slash is never looked up on a search path.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "cannot be loaded"));
  }
  void* entry = ::dlsym(module, MORVANE_PDF_ENGINE_ENTRY);
  const MorvanePdfEngine* engine = entry ? reinterpret_cast<MorvanePdfEngineEntry>(entry)() : nullptr;
  if (engine == nullptr || engine->abi != MORVANE_PDF_ENGINE_ABI) {
    ::dlclose(module);
    return std::unexpected(fmt::format("no {} entry of interface {}", MORVANE_PDF_ENGINE_ENTRY, MORVANE_PDF_ENGINE_ABI));
  }
  // The module is not closed on this path, since the engine pointer came out of it.
  return engine;
}

}  // namespace morvane::platform
