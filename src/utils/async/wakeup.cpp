/*
 * Suspends coroutines on a Wakeup, optionally with a deadline, and ties each wait to the abort
 * token of the task it runs in. An abort merely fires the Wakeup; the resumption is then posted to
 * the task's executor, which drops it. Suspended Wakeups are also listed in a service of the
 * execution context, so that its shutdown can destroy the coroutines still waiting.
 */
#include "utils/async/wakeup.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "utils/async/task_executor.hpp"

namespace morvane::async::detail {

namespace {

class PendingWakeups : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PendingWakeups(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(mutex_);
    // Doubling the threshold after each sweep keeps sweeps rare as the list grows: 50 live entries
    // put the next one at 100, while 10 keep it at 64.
    if (pending_.size() >= prune_at_) {
      std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
      prune_at_ = std::max<std::size_t>(64, pending_.size() * 2);
    }
    pending_.push_back(wakeup);
  }

 private:
  // Runs while the io_context is destroyed, before its scheduler drops its
  // queued handlers: the coroutines given up here unwind through that queue.
  void shutdown() override {
    std::vector<std::weak_ptr<Wakeup>> pending;
    {
      // The list is taken out under the lock and walked without it, since destroying a coroutine
      // runs its destructors, which must not meet a held mutex_.
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    for (auto& weak : pending) {
      if (auto wakeup = weak.lock()) {
        auto dropped = wakeup->abandon();
      }
    }
  }

  std::mutex mutex_;
  // Weak, so that being listed does not keep a finished wait alive.
  std::vector<std::weak_ptr<Wakeup>> pending_;
  std::size_t prune_at_ = 64;
};

CancelCallback watch_abort(boost::asio::any_io_executor& executor, const std::shared_ptr<Wakeup>& wakeup) {
  if (const auto* abort = task_abort_token(executor)) return abort->on_cancel([wakeup] { wakeup->wake(); });
  return CancelCallback();
}

}  // namespace

void track_pending_wakeup(boost::asio::execution_context& context, const std::shared_ptr<Wakeup>& wakeup) {
  boost::asio::use_service<PendingWakeups>(context).add(wakeup);
}

boost::asio::awaitable<void> suspend(std::shared_ptr<Wakeup> wakeup) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto abort_hook = watch_abort(executor, wakeup);
  co_await wakeup->wait();
}

boost::asio::awaitable<bool> suspend_until(std::shared_ptr<Wakeup> wakeup,
                                           std::chrono::steady_clock::time_point deadline, OnAbort on_abort) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto abort_hook = on_abort == OnAbort::end_wait ? watch_abort(executor, wakeup) : CancelCallback();
  // Shared with the timer handler, which can still run after this coroutine's frame is gone.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([wakeup, timed_out](const boost::system::error_code& error) {
    // Destroying the timer after an early wake ends up here and must not count as a timeout.
    if (error == boost::asio::error::operation_aborted) return;
    // Set before the wake, so the resumed coroutine sees it.
    timed_out->store(true);
    wakeup->wake();
  });
  co_await wakeup->wait();
  co_return !timed_out->load();
}

}  // namespace morvane::async::detail
