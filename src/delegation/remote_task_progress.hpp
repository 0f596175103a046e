#pragma once

// What a delegation worker does with each snapshot of the remote task it
// follows: the remote ids and state go on the delegation task, and a task
// the orchestrator cancelled meanwhile cancels the remote task and ends the
// wait.

#include <expected>
#include <string>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_runtime.hpp"
#include "a2a/a2a_task_model.hpp"
#include "db/db_handle.hpp"
#include "events/event_hub.hpp"

namespace morvane::delegation {

inline constexpr const char* kDelegationCancelledByOrchestrator = "A2A delegation was cancelled by the orchestrator.";

struct RemoteTaskProgressContext {
  std::string task_id;  // the delegation task
  std::string plan_id;
  db::DbHandle db;
  events::EventHub hub;
  a2a::A2aRuntime runtime;
  a2a::A2aAgentRecord agent;
  std::string remote_task_id;
};

std::expected<void, std::string> record_remote_task_progress(const RemoteTaskProgressContext& context,
                                                             const a2a::A2aTaskSnapshot& snapshot);

// The hook `A2aRuntime::run_remote_task` calls with every snapshot.
a2a::A2aRuntime::ProgressHook remote_task_progress_hook(RemoteTaskProgressContext context);

}  // namespace morvane::delegation
