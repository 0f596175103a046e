#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morvane::async {

enum class PushStatus { pushed, full, closed, timed_out };

// A bounded multi-producer queue with a blocking take. Producers either try
// once without waiting, or wait for a slot up to a deadline: blocking callers
// on a condition variable, awaiting callers in arrival order without blocking
// their thread. Closing refuses further pushes, fails every waiting producer
// and lets takers drain what is left before they see the end.
template <class T>
class BoundedQueue {
 public:
  using clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() { close(); }

  std::size_t capacity() const noexcept { return core_->capacity; }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  bool closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

  // Places the item when a slot is free; the item is moved from only then.
  PushStatus try_push(T& item) {
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return PushStatus::closed;
    if (!core_->has_room()) return PushStatus::full;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return PushStatus::pushed;
  }

  // Blocks until a slot is free, the queue closes or the deadline passes.
  // The item is moved from only when pushed.
  PushStatus push_until(T& item, clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (core_->closed) return PushStatus::closed;
      if (core_->has_room()) break;
      if (core_->not_full.wait_until(lock, deadline) == std::cv_status::timeout && !core_->has_room() &&
          !core_->closed) {
        return PushStatus::timed_out;
      }
    }
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return PushStatus::pushed;
  }

  // Waits for a slot in arrival order among awaiting producers, up to the
  // deadline, without blocking the calling thread. On any outcome but
  // `pushed` the item is dropped.
  boost::asio::awaitable<PushStatus> async_push(T item, clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor, std::move(item));
    std::shared_ptr<Core> core = core_;
    // The initiation captures only trivially destructible values: g++ 12 may
    // destroy a temporary inside a co_await expression twice.
    Core* raw_core = core.get();
    std::shared_ptr<Waiter>* raw_waiter = &waiter;
    PushStatus status = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(PushStatus)>(
        [raw_core, raw_waiter, deadline](auto handler) {
          raw_core->start_async_push(std::move(handler), *raw_waiter, deadline);
        },
        boost::asio::use_awaitable);
    co_return status;
  }

  // Blocks until an item is available; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(lock, [&] { return !core_->items.empty() || core_->closed; });
    return core_->take_front(lock);
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    return core_->take_front(lock);
  }

  // Refuses further pushes and fails every waiting producer with `closed`.
  // Items already queued stay for the takers.
  void close() { core_->close(); }

  // Closes and hands back what was still queued, for the caller to drop.
  std::vector<T> close_and_drain() {
    core_->close();
    std::vector<T> rest;
    std::lock_guard lock(core_->mutex);
    while (!core_->items.empty()) {
      rest.push_back(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    return rest;
  }

 private:
  using Executor = boost::asio::any_io_executor;

  struct Waiter {
    Waiter(const Executor& executor, T value)
        : strand(boost::asio::make_strand(executor)), timer(strand), item(std::move(value)) {}

    boost::asio::strand<Executor> strand;
    boost::asio::steady_timer timer;
    std::optional<T> item;
    // Set once, under the queue mutex, by whoever settles the waiter.
    bool settled = false;
    bool timer_started = false;
    std::move_only_function<void(PushStatus)> complete;
  };

  struct Core : std::enable_shared_from_this<Core> {
    explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    bool has_room() const { return items.size() < capacity && waiters.empty(); }

    template <class Handler>
    void start_async_push(Handler handler, std::shared_ptr<Waiter> waiter, clock::time_point deadline) {
      auto handler_executor = boost::asio::get_associated_executor(handler, waiter->strand.get_inner_executor());
      auto work = boost::asio::make_work_guard(handler_executor);
      waiter->complete = [handler = std::move(handler), work = std::move(work)](PushStatus status) mutable {
        auto target = work.get_executor();
        boost::asio::post(target, [handler = std::move(handler), status]() mutable { handler(status); });
        work.reset();
      };
      std::unique_lock lock(mutex);
      if (closed) {
        settle(lock, waiter, PushStatus::closed);
        return;
      }
      if (has_room()) {
        items.push_back(std::move(*waiter->item));
        waiter->item.reset();
        settle(lock, waiter, PushStatus::pushed);
        not_empty.notify_one();
        return;
      }
      waiters.push_back(waiter);
      waiter->timer.expires_at(deadline);
      waiter->timer_started = true;
      std::weak_ptr<Core> weak = this->shared_from_this();
      waiter->timer.async_wait([weak, waiter](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        auto core = weak.lock();
        if (!core) return;
        std::unique_lock inner(core->mutex);
        if (waiter->settled) return;
        std::erase(core->waiters, waiter);
        waiter->item.reset();
        core->settle(inner, waiter, PushStatus::timed_out);
      });
    }

    // Marks the waiter settled and completes it outside the lock.
    void settle(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& waiter, PushStatus status) {
      waiter->settled = true;
      auto complete = std::move(waiter->complete);
      lock.unlock();
      if (waiter->timer_started) boost::asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
      if (complete) complete(status);
      lock.lock();
    }

    std::optional<T> take_front(std::unique_lock<std::mutex>& lock) {
      if (items.empty()) return std::nullopt;
      std::optional<T> front(std::move(items.front()));
      items.pop_front();
      if (!waiters.empty()) {
        auto waiter = waiters.front();
        waiters.pop_front();
        items.push_back(std::move(*waiter->item));
        waiter->item.reset();
        settle(lock, waiter, PushStatus::pushed);
        not_empty.notify_one();
      } else {
        not_full.notify_one();
      }
      return front;
    }

    void close() {
      std::unique_lock lock(mutex);
      if (closed) return;
      closed = true;
      while (!waiters.empty()) {
        auto waiter = waiters.front();
        waiters.pop_front();
        waiter->item.reset();
        settle(lock, waiter, PushStatus::closed);
      }
      lock.unlock();
      not_empty.notify_all();
      not_full.notify_all();
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::deque<std::shared_ptr<Waiter>> waiters;
    bool closed = false;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace morvane::async
