/*
 * Decides after each snapshot of a remote task whether the wait on it goes on: success continues
 * it, an error ends it. The hook owns the context and passes every snapshot to the recorder, which
 * writes the progress first and then reads the plan, so a cancellation made up to that moment is
 * noticed.
 */
#include "delegation/remote_task_progress.hpp"

#include <algorithm>
#include <memory>

#include "a2a/a2a_rpc.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_service.hpp"

namespace morvane::delegation {

std::expected<void, std::string> record_remote_task_progress(const RemoteTaskProgressContext& context,
                                                             const a2a::A2aTaskSnapshot& snapshot) {
  const DelegationRepository repository{context.db, context.hub};
  if (auto recorded = repository.record_remote_progress(context.task_id, snapshot.id, snapshot.context_id,
                                                        snapshot.state);
      !recorded)
    return recorded;
  auto plan = DelegationService{context.db, context.hub}.plan_snapshot(context.plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const auto task = std::ranges::find(plan->tasks, context.task_id, &DelegationTask::id);
  // A task missing from the plan also lets the wait go on. The cancel below uses the context's
  // remote id, as a snapshot may come without one.
  if (task == plan->tasks.end() || task->status != kTaskCancelled) return {};
  // The remote agent's answer changes nothing: the wait ends either way.
  (void)a2a::a2a_cancel_task(context.runtime, context.agent, context.remote_task_id);
  return std::unexpected(kDelegationCancelledByOrchestrator);
}

a2a::A2aRuntime::ProgressHook remote_task_progress_hook(RemoteTaskProgressContext context) {
  // The hook is copied freely; the context is shared rather than copied with it.
  auto shared = std::make_shared<const RemoteTaskProgressContext>(std::move(context));
  return [shared](const a2a::A2aTaskSnapshot& snapshot) { return record_remote_task_progress(*shared, snapshot); };
}

}  // namespace morvane::delegation
