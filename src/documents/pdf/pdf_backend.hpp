#pragma once

// The PDF engine, bound on first use from the installation folder and kept
// for the life of the process; one lock serialises every use of it.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/pdf_engine_abi.h"

namespace morvane::documents {

inline constexpr const char* kPdfBackendLockPoisoned = "PDF backend lock poisoned; restart the application";
// Filled with the library's file name twice, the places it is looked for and
// the failure entries.
inline constexpr const char* kPdfBackendUnavailable =
    "PDF rendering backend unavailable: no loadable {}. Place {} in {}. Checked: {}";
// Path, whether anything exists there, its size, why it could not serve.
inline constexpr const char* kPdfBackendFailureEntry = "{} [exists={}, len={}] ({})";
inline constexpr const char* kPdfBackendUnavailableSummary = "PDF rendering backend is unavailable.";

// Holds the backend lock and the bound engine. A holder that unwinds through
// an exception poisons the lock for the rest of the process.
class PdfBackend {
 public:
  PdfBackend(std::unique_lock<std::mutex> lock, const MorvanePdfEngine* engine);
  PdfBackend(PdfBackend&&) noexcept = default;
  PdfBackend& operator=(PdfBackend&&) = delete;
  ~PdfBackend();

  const MorvanePdfEngine& engine() const { return *engine_; }

  // Between two pages of one operation: lets an operation waiting for the
  // engine take its turn first, so a long document holds the others up by
  // one page's work at most.
  void yield_to_waiters();

 private:
  std::unique_lock<std::mutex> lock_;
  const MorvanePdfEngine* engine_;
  int exceptions_at_start_;
};

// The places the engine is looked for, in order: the installation paths
// recorded at set-up, else those of the running program.
std::vector<std::filesystem::path> pdf_library_places();

// Binds the engine if needed (every place is tried again after a failure)
// and returns with the lock held, or the text of why it could not.
std::expected<PdfBackend, std::string> load_pdf_backend();

// What a PDF operation answers when the engine cannot be bound.
nlohmann::json backend_unavailable_result(std::optional<std::string_view> path, std::string_view bytes,
                                          std::string_view error);

}  // namespace morvane::documents
