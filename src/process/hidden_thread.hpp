#pragma once

// Runs started in a hidden thread of their own by callers outside the
// runner (trigger dispatch): the thread carries a first title while the run
// starts, is removed again when the launch fails, and is then named after
// the trimmed process title or, for a blank one, its own id.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "process/process_run_records.hpp"
#include "process/process_runner.hpp"

namespace morvane::process {

// The thread's name (its id when the rename failed) and the run.
std::expected<std::pair<std::string, ProcessRunDetail>, std::string> launch_in_titled_hidden_thread(
    const ProcessRunner& runner, std::string_view first_title,
    const std::function<std::expected<ProcessRunDetail, std::string>(const std::string& thread_id)>& launch);

}  // namespace morvane::process
