#pragma once

#include "app/app_state.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

// The orderly end of the back end, after the shell's loop has ended: the
// supervised tasks are stopped (5 s grace, then aborted), then the database
// kernel is shut down. Blocks the calling thread; the outcome is not examined.
void shutdown_storage(async::Runtime& runtime, const AppState& state);

}  // namespace morvane::app
