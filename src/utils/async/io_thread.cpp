/*
 * Keeps a per-thread flag that a scope sets and restores, so that blocking calls can detect an io
 * thread.
 */
#include "utils/async/io_thread.hpp"

#include <cstdlib>
#include <string>

#include "utils/log.hpp"

namespace morvane::async {

namespace {
thread_local bool t_on_io_thread = false;
}

// The earlier value is saved so that scopes nest: leaving an inner one keeps the outer's mark.
IoThreadScope::IoThreadScope() noexcept : previous_(t_on_io_thread) { t_on_io_thread = true; }
IoThreadScope::~IoThreadScope() { t_on_io_thread = previous_; }

bool on_io_thread() noexcept { return t_on_io_thread; }

void assert_not_io_thread(std::string_view what) noexcept {
#if defined(MORVANE_TESTING) || !defined(NDEBUG)
  if (t_on_io_thread) {
    log_line("quality", std::string("phase=blocking_on_io_thread call=") + std::string(what));
    std::abort();
  }
#else
  (void)what;
#endif
}

}  // namespace morvane::async
