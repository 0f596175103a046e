/*
 * Works off the queue of file jobs from a coroutine: each tick sends one blocking pass to the
 * runtime and waits for it, so the passes of one task do not overlap.
 */
#include "workspace/file_job_task.hpp"

#include <chrono>

#include <fmt/format.h>

#include "utils/async/runtime.hpp"
#include "utils/async/sleep.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace morvane::workspace {

std::expected<std::size_t, FileJobStepError> drain_file_jobs(const FileJobStore& store, std::int64_t now) {
  std::size_t handled = 0;
  // With 40 jobs due, passes handle 16, 16 and 8. One `now` serves the whole pass, so a job that
  // fails is put off past it and is not claimed again in the same pass.
  while (handled < kFileJobsPerPass) {
    auto step = run_next_file_job(store, kFileJobWorkerId, now, kFileJobLeaseSeconds);
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) break;
    ++handled;
  }
  return handled;
}

boost::asio::awaitable<std::expected<void, std::string>> run_file_job_task(FileJobStore store,
                                                                           async::Runtime& runtime,
                                                                           async::CancellationToken token) {
  // Named: g++ 12 destroys a temporary lambda of an awaited call twice.
  const auto drain = [store] { return drain_file_jobs(store, unix_seconds_now()); };
  while (!token.is_cancelled()) {
    auto pass = co_await runtime.run_blocking(drain);
    // This outer error comes from run_blocking itself and ends the task; the error of the pass is
    // judged below.
    if (!pass) co_return std::unexpected(pass.error().text());
    if (!*pass) {
      if (!pass->error().retryable) co_return std::unexpected(std::move(pass->error().text));
      log_line(kFileJobTaskName, fmt::format("pass failed, trying again: {}", pass->error().text));
    }
    if (!co_await async::sleep_for(std::chrono::seconds(1), token)) break;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace morvane::workspace
