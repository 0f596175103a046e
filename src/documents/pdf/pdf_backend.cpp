/*
 * Hands out exclusive use of a PDF engine that is bound once per process. Loading takes a global
 * mutex and moves it into the returned holder, so the engine stays reserved until that holder is
 * destroyed. Counters of waiters and acquisitions let a long operation give up its turn between
 * pages. When no library place can be bound, the same places are looked at again for a JSON answer
 * that describes each one.
 */
#include "documents/pdf/pdf_backend.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_access/policy_path.hpp"
#include "platform/pdf_library.hpp"
#include "utils/program_module.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

std::mutex g_backend_mutex;
// Set once and not cleared, so every later load fails.
std::atomic<bool> g_poisoned{false};
std::atomic<int> g_waiting{0};                 // operations waiting for the lock
std::atomic<std::uint64_t> g_acquisitions{0};  // times the lock was taken
const MorvanePdfEngine* g_engine = nullptr;  // written only under the lock

struct PlaceState {
  bool exists = false;
  std::uint64_t size = 0;
};

// A failed stat for whatever reason, such as a missing file or a forbidden folder, reads as not
// existing with size 0.
PlaceState look_at(const std::filesystem::path& place) {
  struct stat info {};
  if (::stat(place.c_str(), &info) != 0) return {};
  return {true, static_cast<std::uint64_t>(info.st_size)};
}

std::string file_name_of(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return check_utf8(name) ? name : std::string();
}

}  // namespace

// Remembers how many exceptions are in flight now, so that the destructor can tell a new one from
// one that was already unwinding.
PdfBackend::PdfBackend(std::unique_lock<std::mutex> lock, const MorvanePdfEngine* engine)
    : lock_(std::move(lock)), engine_(engine), exceptions_at_start_(std::uncaught_exceptions()) {}

void PdfBackend::yield_to_waiters() {
  if (!lock_.owns_lock() || g_waiting.load() == 0) return;
  // Read while the lock is still held, when no other thread can raise the count, so a change seen
  // below means that another thread got the lock.
  const std::uint64_t seen = g_acquisitions.load();
  lock_.unlock();
  // A waiter woken by the unlock may lose the race for the mutex to this
  // thread: wait a moment for one to get it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (g_waiting.load() > 0 && g_acquisitions.load() == seen && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This thread now counts as a waiter itself, so the operation that holds the engine can yield
  // back to it.
  ++g_waiting;
  lock_.lock();
  --g_waiting;
  ++g_acquisitions;
}

// A moved-from holder owns no lock and is ignored. A holder built with 0 exceptions in flight and
// destroyed with 1 sets the flag; the lock is released only after this body, so the next thread to
// take it sees the flag.
PdfBackend::~PdfBackend() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) g_poisoned = true;
}

std::vector<std::filesystem::path> pdf_library_places() {
  if (const auto* recorded = platform::pdf_library_candidates()) return *recorded;
  const auto folder = executable_folder();
  return folder ? platform::resolve_pdf_library_candidates(*folder) : std::vector<std::filesystem::path>{};
}

// Blocks until the engine is free. The mutex is not recursive, so a thread that still holds a
// PdfBackend must not call this again. On failure the local lock is released on return.
std::expected<PdfBackend, std::string> load_pdf_backend() {
  ++g_waiting;
  std::unique_lock lock(g_backend_mutex);
  --g_waiting;
  ++g_acquisitions;
  if (g_poisoned) return std::unexpected(std::string(kPdfBackendLockPoisoned));
  if (g_engine != nullptr) return PdfBackend(std::move(lock), g_engine);
  const auto places = pdf_library_places();
  std::vector<std::string> failures;
  for (const auto& place : places) {
    auto bound = platform::bind_pdf_engine(place);
    if (bound) {
      g_engine = *bound;
      return PdfBackend(std::move(lock), g_engine);
    }
    // Looked at only after binding failed, to show in the error text whether the file was absent
    // or present but unusable.
    const PlaceState state = look_at(place);
    failures.push_back(fmt::format(fmt::runtime(kPdfBackendFailureEntry), place.string(), state.exists, state.size,
                                   bound.error()));
  }
  std::vector<std::string> folders;
  for (const auto& place : places) folders.push_back(place.parent_path().string());
  return std::unexpected(fmt::format(fmt::runtime(kPdfBackendUnavailable), platform::kPdfLibraryFileName,
                                     platform::kPdfLibraryFileName, fmt::join(folders, " or "),
                                     fmt::join(failures, "; ")));
}

// Does not need the backend lock. Unknown facts stay null: the size when the file cannot be
// examined, the checksum when no bytes are given.
nlohmann::json backend_unavailable_result(std::optional<std::string_view> path, std::string_view bytes,
                                          std::string_view error) {
  nlohmann::json document = {{"path", nullptr}, {"fileName", ""}, {"sizeBytes", nullptr}, {"checksumSha256", nullptr}};
  if (path && !path->empty()) {
    document["path"] = file_access::strip_verbatim_prefix(std::filesystem::path(*path));
    document["fileName"] = file_name_of(*path);
    const PlaceState state = look_at(std::filesystem::path(*path));
    if (state.exists) document["sizeBytes"] = state.size;
  }
  if (!bytes.empty()) document["checksumSha256"] = sha256_hex(bytes);
  nlohmann::json checked = nlohmann::json::array();
  for (const auto& place : pdf_library_places()) {
    const PlaceState state = look_at(place);
    // Paths need not be valid UTF-8, which the JSON library requires when it writes text out.
    checked.push_back({{"path", decode_utf8_lossy(place.string())},
                       {"exists", state.exists},
                       {"sizeBytes", state.exists ? nlohmann::json(state.size) : nlohmann::json(nullptr)}});
  }
  return {{"ok", false},
          {"errorCode", "pdf_backend_unavailable"},
          {"summary", kPdfBackendUnavailableSummary},
          {"document", std::move(document)},
          {"error", error},
          {"checkedPdfiumPaths", std::move(checked)}};
}

}  // namespace morvane::documents
