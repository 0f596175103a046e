#include "app/file_job_task_registration.hpp"

#include "workspace/file_job_task.hpp"

namespace morvane::app {

void register_file_job_task(const AppState& state, async::Runtime& runtime) {
  state.supervisor.spawn_task_registration(
      workspace::kFileJobTaskName,
      [store = state.file_jobs, &runtime](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
        co_return co_await workspace::run_file_job_task(store, runtime, std::move(token));
      });
}

}  // namespace morvane::app
