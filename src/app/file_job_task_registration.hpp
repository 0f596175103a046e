#pragma once

#include <expected>
#include <string>

#include "app/app_state.hpp"
#include "utils/async/asio.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

// Registers the supervised task "storage.file_jobs" that removes the files
// of deferred file jobs; part of the start of the background services.
// Answers as `TaskSupervisor::register_task` does.
boost::asio::awaitable<std::expected<bool, std::string>> register_file_job_task(const AppState& state,
                                                                                async::Runtime& runtime);

}  // namespace morvane::app
