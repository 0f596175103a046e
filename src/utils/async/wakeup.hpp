#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "utils/async/asio.hpp"

namespace morvane::async::detail {

class Wakeup;

// Remembers a suspended Wakeup so that the io_context's destruction can drop
// the coroutine waiting in it (running its destructors) instead of leaking it.
void track_pending_wakeup(boost::asio::execution_context& context, const std::shared_ptr<Wakeup>& wakeup);

// One suspended coroutine waiting for a signal. wake() may come from any
// thread, before or after the coroutine suspends; the coroutine resumes
// through its own executor, once. Always held by shared_ptr.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  void wake() {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (woken_) return;
      woken_ = true;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  bool woken() const {
    std::lock_guard lock(mutex_);
    return woken_;
  }

  // At most one wait per Wakeup.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto resume = [h = std::move(handler), executor]() mutable {
            boost::asio::post(executor, std::move(h));
          };
          // Once resume_ is stored, a wake from another thread may resume the
          // coroutine, which can drop its last reference to this Wakeup.
          auto self = shared_from_this();
          std::unique_lock lock(mutex_);
          if (woken_) {
            lock.unlock();
            resume();
            return;
          }
          resume_ = std::move(resume);
          lock.unlock();
          track_pending_wakeup(boost::asio::query(executor, boost::asio::execution::context), self);
        },
        boost::asio::use_awaitable);
  }

  // Gives up the suspended coroutine without resuming it; later wakes do
  // nothing. The caller destroys what it gets outside any lock.
  std::move_only_function<void()> abandon() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    return std::move(resume_);
  }

 private:
  mutable std::mutex mutex_;
  bool woken_ = false;
  std::move_only_function<void()> resume_;
};

// Suspends until `wakeup` fires. Inside a task of a TaskSet the wait also
// ends when the task is aborted (the coroutine is then dropped, not resumed).
boost::asio::awaitable<void> suspend(std::shared_ptr<Wakeup> wakeup);

// Whether an abort of the TaskSet task that waits ends the wait at once.
enum class OnAbort { end_wait, keep_waiting };

// As suspend, but also ends at the deadline. True when woken before it.
// With keep_waiting an aborted task stays suspended until the wake or the
// deadline comes, and is dropped then.
boost::asio::awaitable<bool> suspend_until(std::shared_ptr<Wakeup> wakeup,
                                           std::chrono::steady_clock::time_point deadline,
                                           OnAbort on_abort = OnAbort::end_wait);

}  // namespace morvane::async::detail
