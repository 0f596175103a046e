#pragma once

#include <string>

#include "app/task_supervisor.hpp"
#include "enterprise/enterprise_service.hpp"

namespace morvane::app {

// Registers, without waiting, the one-shot task "enterprise.usage.{run id}"
// that uploads the pending usage reports of the connected enterprise after
// a process run ended. Its outcome is only a "usage" diagnostic line.
void spawn_usage_upload(const TaskSupervisor& supervisor, const enterprise::EnterpriseService& enterprise,
                        const std::string& run_id);

}  // namespace morvane::app
