/*
 * Pauses a matching tool call by polling for a file in MORVANE_TESTING builds; other builds get an
 * empty function with the same signature.
 */
#include "orchestrator/engine/result_hold.hpp"

#ifdef MORVANE_TESTING
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

namespace morvane::orchestrator {

#ifdef MORVANE_TESTING
void hold_before_result(std::string_view tool_id, const async::CancellationToken& cancel) {
  const char* tool = std::getenv("MORVANE_TEST_HOLD_TOOL");
  const char* folder = std::getenv("MORVANE_TEST_HOLD_FOLDER");
  if (tool == nullptr || folder == nullptr || tool_id != tool || *folder == '\0') return;
  const std::filesystem::path base(folder);
  std::ofstream(base / "held") << tool_id;
  std::error_code ignored;
  // 1200 polls of 50 ms make up the minute. The error_code overload does not throw, so a failed
  // lookup counts as not yet released.
  for (int i = 0; i < 1200 && !cancel.is_cancelled() && !std::filesystem::exists(base / "release", ignored); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
#else
void hold_before_result(std::string_view, const async::CancellationToken&) {}
#endif

}  // namespace morvane::orchestrator
