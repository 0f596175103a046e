#pragma once

#include "app/app_state.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

// Registers the supervised task "storage.file_jobs" that removes the files
// of deferred file jobs; part of the start of the background services.
void register_file_job_task(const AppState& state, async::Runtime& runtime);

}  // namespace morvane::app
