#pragma once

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

#include "utils/async/wakeup.hpp"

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
  // `pushed` the item is dropped. Aborting the TaskSet task that waits does
  // not take the item out of line: it is still pushed if a slot frees before
  // the deadline, and the task is dropped when the wait ends.
  boost::asio::awaitable<PushStatus> async_push(T item, clock::time_point deadline) {
    std::shared_ptr<Core> core = core_;
    auto waiter = std::make_shared<Waiter>(std::move(item));
    {
      std::unique_lock lock(core->mutex);
      if (core->closed) co_return PushStatus::closed;
      if (core->has_room()) {
        core->items.push_back(std::move(*waiter->item));
        lock.unlock();
        core->not_empty.notify_one();
        co_return PushStatus::pushed;
      }
      core->waiters.push_back(waiter);
    }
    // However the wait ends (also when the frame is dropped unresumed), a
    // waiter nobody settled leaves the line.
    struct Leave {
      Core* core;
      std::shared_ptr<Waiter> waiter;
      ~Leave() { core->leave(waiter); }
    } leave{core.get(), waiter};
    co_await detail::suspend_until(waiter->wakeup, deadline, detail::OnAbort::keep_waiting);
    co_return core->leave(waiter);
  }

  // Blocks until an item is available; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(lock, [&] { return !core_->items.empty() || core_->closed; });
    return core_->take_front();
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    return core_->take_front();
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
  struct Waiter {
    explicit Waiter(T value) : item(std::move(value)) {}

    std::optional<T> item;
    // Set once, under the queue mutex, by whoever settles the waiter.
    std::optional<PushStatus> outcome;
    std::shared_ptr<detail::Wakeup> wakeup = std::make_shared<detail::Wakeup>();
  };

  struct Core {
    explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    bool has_room() const { return items.size() < capacity && waiters.empty(); }

    // Lock held: gives the waiter its outcome and resumes it.
    static void settle(const std::shared_ptr<Waiter>& waiter, PushStatus status) {
      waiter->outcome = status;
      waiter->wakeup->wake();
    }

    // The outcome of a waiter whose wait ended; one nobody settled timed out
    // and leaves the line without its item.
    PushStatus leave(const std::shared_ptr<Waiter>& waiter) {
      std::lock_guard lock(mutex);
      if (!waiter->outcome) {
        std::erase(waiters, waiter);
        waiter->item.reset();
        waiter->outcome = PushStatus::timed_out;
      }
      return *waiter->outcome;
    }

    // Lock held.
    std::optional<T> take_front() {
      if (items.empty()) return std::nullopt;
      std::optional<T> front(std::move(items.front()));
      items.pop_front();
      if (!waiters.empty()) {
        auto waiter = waiters.front();
        waiters.pop_front();
        items.push_back(std::move(*waiter->item));
        waiter->item.reset();
        settle(waiter, PushStatus::pushed);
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
        settle(waiter, PushStatus::closed);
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
