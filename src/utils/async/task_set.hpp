#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/detail/await_caught.hpp"
#include "utils/async/detail/waiter_list.hpp"
#include "utils/async/wakeup.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/task_executor.hpp"

namespace morvane::async {

template <class T>
struct TaskOutcome {
  std::string name;
  std::uint64_t task_id = 0;
  // The task's value, or why it has none (panicked, aborted).
  std::expected<T, JoinError> result;
};

namespace detail {

template <class T>
struct TaskSetState {
  struct Entry {
    std::string name;
    CancellationToken abort;
    bool blocking = false;
    bool started = false;  // blocking jobs only
  };

  std::mutex mutex;
  std::map<std::uint64_t, Entry> running;  // by task id, so in spawn order
  std::deque<TaskOutcome<T>> finished;
  WaiterList waiters;

  // Records the first outcome of a task; later ones (a task that ends while
  // being aborted) are ignored.
  void finish(std::uint64_t id, std::expected<T, JoinError> result) {
    WaiterList::Taken taken;
    {
      std::lock_guard lock(mutex);
      auto it = running.find(id);
      if (it == running.end()) return;
      finished.push_back(TaskOutcome<T>{std::move(it->second.name), id, std::move(result)});
      running.erase(it);
      taken = waiters.take();
    }
    waiters.wake(std::move(taken));
  }
};

}  // namespace detail

// Named tasks (coroutines on the io threads or jobs on the blocking pool)
// whose outcomes are collected as they finish. Destroying the set aborts
// what is still running.
//
// Aborting a coroutine task is prompt when it waits on this folder's
// primitives (tokens, channels, semaphores, sleep): it is dropped at that
// suspension point and its destructors run. A task waiting on a bare Asio
// operation or on a blocking job it started is dropped when that operation
// or job completes. Either way
// the outcome "task {} was cancelled" is ready at once. A blocking job cannot
// be interrupted: aborted before it started it never runs; once started it
// runs to its end and reports its own result.
template <class T>
class TaskSet {
 public:
  using Outcome = TaskOutcome<T>;
  using Clock = std::chrono::steady_clock;

  explicit TaskSet(Runtime& runtime)
      : runtime_(&runtime), state_(std::make_shared<detail::TaskSetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      runtime_ = other.runtime_;
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `body()` on the io threads; returns the task id. An exception
  // escaping the body is reported as a panic and ends only this task.
  std::uint64_t spawn(std::string name, std::move_only_function<boost::asio::awaitable<T>()> body,
                      std::source_location where = std::source_location::current()) {
    const auto id = next_task_id();
    CancellationToken abort;
    {
      std::lock_guard lock(state_->mutex);
      state_->running.emplace(id, typename detail::TaskSetState<T>::Entry{std::move(name), abort, false, false});
    }
    boost::asio::co_spawn(TaskExecutor(runtime_->executor(), abort), run_task(state_, id, std::move(body), where),
                          boost::asio::detached);
    return id;
  }

  // Runs `job()` on the blocking pool; returns the task id.
  std::uint64_t spawn_blocking(std::string name, std::move_only_function<T()> job,
                               std::source_location where = std::source_location::current()) {
    const auto id = next_task_id();
    {
      std::lock_guard lock(state_->mutex);
      state_->running.emplace(id, typename detail::TaskSetState<T>::Entry{std::move(name), {}, true, false});
    }
    const bool queued = runtime_->blocking_pool().post([state = state_, id, job = std::move(job), where]() mutable {
      {
        std::lock_guard lock(state->mutex);
        auto it = state->running.find(id);
        if (it == state->running.end()) return;
        it->second.started = true;
      }
      state->finish(id, run_caught<T>(job, id, where));
    });
    if (!queued) state_->finish(id, join_cancelled(id));
    return id;
  }

  // The next finished task, without waiting.
  std::optional<Outcome> try_join_next() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits for the next task to finish; nothing when the set is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
    return join_next_until(Clock::time_point::max());
  }

  // As join_next, giving up at the deadline (nothing; see empty()).
  boost::asio::awaitable<std::optional<Outcome>> join_next_until(Clock::time_point deadline) {
    auto state = state_;
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::unique_lock lock(state->mutex);
      if (auto outcome = pop_locked(state.get())) co_return outcome;
      if (state->running.empty() || Clock::now() >= deadline) co_return std::nullopt;
      auto registration = state->waiters.add(state->mutex, wakeup);
      lock.unlock();
      if (deadline == Clock::time_point::max()) {
        co_await detail::suspend(wakeup);
      } else {
        co_await detail::suspend_until(wakeup, deadline);
      }
    }
  }

  // Blocking form for plain threads.
  std::optional<Outcome> join_next_blocking(Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->finished.empty() || state_->running.empty(); };
    if (deadline == Clock::time_point::max()) {
      state_->waiters.changed.wait(lock, ready);
    } else {
      state_->waiters.changed.wait_until(lock, deadline, ready);
    }
    return pop_locked();
  }

  // Aborts every task that has not finished; their outcomes become ready.
  void abort_all() {
    if (!state_) return;
    std::vector<std::pair<std::uint64_t, CancellationToken>> aborted;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, entry] : state_->running) {
        if (!entry.blocking || !entry.started) aborted.emplace_back(id, entry.abort);
      }
    }
    for (auto& [id, abort] : aborted) {
      abort.cancel();
      state_->finish(id, join_cancelled(id));
    }
  }

  // Names of the tasks that have not finished, in spawn order.
  std::vector<std::string> running_names() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    names.reserve(state_->running.size());
    for (const auto& [id, entry] : state_->running) names.push_back(entry.name);
    return names;
  }

  // Tasks not yet joined, finished or not.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  std::optional<Outcome> pop_locked() { return pop_locked(state_.get()); }
  static std::optional<Outcome> pop_locked(detail::TaskSetState<T>* state) {
    if (state->finished.empty()) return std::nullopt;
    auto outcome = std::move(state->finished.front());
    state->finished.pop_front();
    return outcome;
  }

  static boost::asio::awaitable<void> run_task(std::shared_ptr<detail::TaskSetState<T>> state, std::uint64_t id,
                                               std::move_only_function<boost::asio::awaitable<T>()> body,
                                               std::source_location where) {
    // Reports the abort when the frame is dropped before the body ended.
    struct Finisher {
      std::shared_ptr<detail::TaskSetState<T>> state;
      std::uint64_t id;
      bool done = false;
      ~Finisher() {
        if (!done) state->finish(id, join_cancelled(id));
      }
    } finisher{state, id};
    auto caught = detail::await_caught<T>(std::move(body), id, where);
    auto result = co_await std::move(caught);
    finisher.done = true;
    state->finish(id, std::move(result));
  }

  Runtime* runtime_;
  std::shared_ptr<detail::TaskSetState<T>> state_;
};

}  // namespace morvane::async
