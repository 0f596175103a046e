/*
 * Wraps the file job runner in a task body and hands it to the supervisor.
 */
#include "app/file_job_task_registration.hpp"

#include "workspace/file_job_task.hpp"

namespace morvane::app {

boost::asio::awaitable<std::expected<bool, std::string>> register_file_job_task(const AppState& state,
                                                                                async::Runtime& runtime) {
  // The body holds its own copy of the store member but only a reference to the runtime, which
  // must therefore outlive the task.
  TaskBody body = [store = state.file_jobs,
                   &runtime](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    co_return co_await workspace::run_file_job_task(store, runtime, std::move(token));
  };
  co_return co_await state.supervisor.register_task(workspace::kFileJobTaskName, std::move(body));
}

}  // namespace morvane::app
