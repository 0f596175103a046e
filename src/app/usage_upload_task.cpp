/*
 * Uploads pending usage as a supervised task whose name carries the run id, so a second request
 * for the same run is dropped while the first is still registered. The exchange blocks, so the
 * coroutine hands it to the blocking pool and awaits the answer.
 */
#include "app/usage_upload_task.hpp"

#include <utility>

#include <fmt/format.h>

#include "utils/async/runtime.hpp"
#include "utils/log.hpp"

namespace morvane::app {

void spawn_usage_upload(const TaskSupervisor& supervisor, const enterprise::EnterpriseService& enterprise,
                        const std::string& run_id) {
  TaskBody body = [enterprise, run_id,
                   &runtime = supervisor.runtime()](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    if (token.is_cancelled()) co_return TaskResult{};
    // Quitting ends the exchange rather than waiting out its deadline.
    auto upload = [service = enterprise.cancelled_by(token)] { return service.upload_usage_if_connected(); };
    auto done = co_await runtime.run_blocking(std::move(upload));
    // Only a failure of the pool job itself fails the task. An upload error is logged and the task
    // still ends normally; a count of 0 logs nothing.
    if (!done) co_return std::unexpected(done.error().text());
    if (!*done) {
      log_line(enterprise::kUsageLogTarget, fmt::format(fmt::runtime(enterprise::kUsageFailedLine), run_id, done->error()));
    } else if (**done > 0) {
      log_line(enterprise::kUsageLogTarget, fmt::format(fmt::runtime(enterprise::kUsageUploadedLine), run_id, **done));
    }
    co_return TaskResult{};
  };
  supervisor.spawn_task_registration(fmt::format("enterprise.usage.{}", run_id), std::move(body));
}

}  // namespace morvane::app
