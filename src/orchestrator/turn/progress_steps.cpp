/*
 * Builds the progress step for a request: the start sets every common field, and the two endings
 * reuse it, then replace the status and add a finish time.
 */
#include "orchestrator/turn/progress_steps.hpp"

#include "utils/time.hpp"

namespace morvane::orchestrator::turn {
namespace {

// Starts from the running step so that both states carry the same agent, type, title and start
// time.
ProgressStep finished_step(std::string_view title, std::string_view detail, std::string started_at,
                           std::string status) {
  auto now = utc_timestamp_now();
  ProgressStep step = progress_step_started(title, detail, std::move(started_at));
  step.status = std::move(status);
  // An unreadable clock doesn't fail the step; it still gets its final status.
  if (now) step.finished_at = std::move(*now);
  return step;
}

}  // namespace

ProgressStep progress_step_started(std::string_view title, std::string_view detail, std::string started_at) {
  ProgressStep step;
  step.agent_name = "orchestrator";
  step.step_type = "orchestrator";
  step.status = "running";
  step.started_at = std::move(started_at);
  step.title = std::string(title);
  step.detail = std::string(detail);
  return step;
}

ProgressStep progress_step_completed(std::string_view title, std::string_view detail, std::string started_at) {
  return finished_step(title, detail, std::move(started_at), "completed");
}

ProgressStep progress_step_failed(std::string_view title, std::string_view detail, std::string started_at) {
  return finished_step(title, detail, std::move(started_at), "failed");
}

}  // namespace morvane::orchestrator::turn
