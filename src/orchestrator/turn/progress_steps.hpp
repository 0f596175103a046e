#pragma once

// The orchestrator's own progress step ("working on the request") as it
// starts and ends; the caller keeps the start time so both describe one row.

#include <string>
#include <string_view>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view chat_progress_title = "thinking";
inline constexpr std::string_view node_progress_title = "Processing request";

ProgressStep progress_step_started(std::string_view title, std::string_view detail, std::string started_at);
// Finished now; without a readable clock the step has no finish time.
ProgressStep progress_step_completed(std::string_view title, std::string_view detail, std::string started_at);
ProgressStep progress_step_failed(std::string_view title, std::string_view detail, std::string started_at);

}  // namespace morvane::orchestrator::turn
