#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/async/asio.hpp"
#include "utils/async/blocking_pool.hpp"
#include "utils/async/detail/await_caught.hpp"
#include "utils/async/wakeup.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/panic.hpp"

namespace morvane::async {

struct RuntimeOptions {
  std::size_t io_threads = 4;
  std::size_t blocking_threads = 16;
};

// One io_context run on a few threads (each marked as an io thread) for
// network and asynchronous tasks, and a separate pool of threads for work
// that blocks.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return pool_; }

  // Starts a detached coroutine on the io threads. An exception escaping it
  // is reported as a panic at `where` (or where it was raised).
  void spawn(std::move_only_function<boost::asio::awaitable<void>()> body,
             std::source_location where = std::source_location::current());

  // Runs `job` on the blocking pool; the future holds its result, or the
  // join error when it panicked or the pool was stopping.
  template <class F, class R = std::invoke_result_t<F&>>
  std::future<std::expected<R, JoinError>> submit_blocking(
      F job, std::source_location where = std::source_location::current()) {
    auto promise = std::make_shared<std::promise<std::expected<R, JoinError>>>();
    auto future = promise->get_future();
    const auto task_id = next_task_id();
    const bool queued = pool_.post([job = std::move(job), promise, task_id, where]() mutable {
      promise->set_value(run_caught<R>(job, task_id, where));
    });
    if (!queued) promise->set_value(join_cancelled(task_id));
    return future;
  }

  // The same for coroutines: suspends until the job has finished, also when
  // the awaiting task is aborted meanwhile.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<std::expected<R, JoinError>> run_blocking(
      F job, std::source_location where = std::source_location::current()) {
    auto wakeup = std::make_shared<detail::Wakeup>();
    auto slot = std::make_shared<std::optional<std::expected<R, JoinError>>>();
    const auto task_id = next_task_id();
    const bool queued = pool_.post([job = std::move(job), slot, wakeup, task_id, where]() mutable {
      slot->emplace(run_caught<R>(job, task_id, where));
      wakeup->wake();
    });
    if (!queued) co_return join_cancelled(task_id);
    // Not cut short by an abort of the awaiting task: the job cannot be
    // stopped, so the task ends (its frame dropped) only after the job did,
    // and whoever waits for the aborted task's end also waits for its job.
    co_await wakeup->wait();
    co_return std::move(**slot);
  }

  // Runs a coroutine on the io threads and blocks the calling thread (never
  // an io thread) until it ends.
  template <class T>
  std::expected<T, JoinError> block_on(boost::asio::awaitable<T> body,
                                       std::source_location where = std::source_location::current()) {
    assert_not_io_thread_for_block_on();
    auto promise = std::make_shared<std::promise<std::expected<T, JoinError>>>();
    auto future = promise->get_future();
    const auto task_id = next_task_id();
    auto holder = std::make_shared<std::optional<boost::asio::awaitable<T>>>(std::move(body));
    // The coroutine may start (and the runtime be stopped and destroyed)
    // before co_spawn has returned here; the destructor waits for this lock.
    std::shared_lock spawning(spawn_mutex_);
    boost::asio::co_spawn(
        io_,
        [holder, promise, task_id, where]() mutable -> boost::asio::awaitable<void> {
          // Answers "cancelled" when the runtime drops the coroutine unfinished.
          struct Guard {
            std::shared_ptr<std::promise<std::expected<T, JoinError>>> promise;
            std::uint64_t task_id;
            bool done = false;
            ~Guard() {
              if (!done) promise->set_value(join_cancelled(task_id));
            }
          } guard{promise, task_id};
          auto body = detail::await_caught<T>([holder] { return std::move(**holder); }, task_id, where);
          auto result = co_await std::move(body);
          guard.done = true;
          promise->set_value(std::move(result));
        },
        boost::asio::detached);
    spawning.unlock();
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The runtime stopped before the coroutine could start.
      return join_cancelled(task_id);
    }
  }

  // Orderly stop: the blocking pool refuses new jobs and finishes the queued
  // ones (the io threads still serve them), then the io threads stop and are
  // joined. Coroutines still suspended are destroyed with the runtime.
  // Idempotent; call it from a thread the runtime does not own.
  void stop();

 private:
  static void assert_not_io_thread_for_block_on() noexcept;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  BlockingPool pool_;
  std::vector<std::thread> io_threads_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::shared_mutex spawn_mutex_;
};

}  // namespace morvane::async
