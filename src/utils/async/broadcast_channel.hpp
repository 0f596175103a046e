#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/detail/waiter_list.hpp"
#include "utils/async/wakeup.hpp"

namespace morvane::async {

// The receiver fell behind and this many messages were overwritten; the
// next receive returns the oldest message still held.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone (or the channel was closed) and nothing is left to read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing new yet (only from try_recv).
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t capacity;
  std::mutex mutex;
  // Message n lives in ring[n % capacity]. The ring grows with the first
  // messages up to its capacity, so that a channel little used costs little.
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaiterList waiters;

  void close() {
    WaiterList::Taken taken;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      taken = waiters.take();
    }
    waiters.wake(std::move(taken));
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending side of a fixed-capacity broadcast ring. Copies share the channel;
// when the last copy goes the channel closes. Publishing never blocks: a slow
// receiver loses the oldest messages instead of holding the sender back.
template <class T>
class BroadcastSender {
 public:
  // A capacity of 0 is raised to 1.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)),
        closer_(std::make_shared<Closer>(state_)) {}

  // Hands the message to every current receiver; returns how many there
  // were. Without receivers (or once closed) the message is dropped.
  std::size_t publish(T message) const {
    detail::WaiterList::Taken taken;
    std::size_t reached = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      if (state_->ring.size() < state_->capacity) {
        state_->ring.emplace_back(std::move(message));
      } else {
        state_->ring[state_->next_seq % state_->capacity] = std::move(message);
      }
      ++state_->next_seq;
      reached = state_->receivers;
      taken = state_->waiters.take();
    }
    state_->waiters.wake(std::move(taken));
    return reached;
  }

  // A receiver that gets every message published from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

  // Receivers read what is left, then get Closed; later publishes are dropped.
  void close() const { state_->close(); }

 private:
  struct Closer {
    explicit Closer(std::shared_ptr<detail::BroadcastState<T>> s) : state(std::move(s)) {}
    ~Closer() { state->close(); }
    std::shared_ptr<detail::BroadcastState<T>> state;
  };

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<Closer> closer_;
};

// Receiving side: owns its read position. Move-only; keep it alive while a
// receive on it is pending.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      position_ = other.position_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A fresh receiver on the same channel, positioned after the newest message.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  TryRecvResult<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for the next message, a lag report or the end of the channel.
  boost::asio::awaitable<BroadcastResult<T>> recv() {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::unique_lock lock(state_->mutex);
      auto result = take_locked();
      if (!std::holds_alternative<Empty>(result)) co_return narrow(std::move(result));
      auto registration = state_->waiters.add(state_->mutex, wakeup);
      lock.unlock();
      co_await detail::suspend(wakeup);
    }
  }

  // As recv, but nothing once `cancel` fires.
  boost::asio::awaitable<std::optional<BroadcastResult<T>>> recv(CancellationToken cancel) {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      // Made before the lock: a token cancelled already runs it at once.
      auto hook = cancel.on_cancel([wakeup] { wakeup->wake(); });
      std::unique_lock lock(state_->mutex);
      auto result = take_locked();
      if (!std::holds_alternative<Empty>(result)) co_return narrow(std::move(result));
      if (cancel.is_cancelled()) co_return std::nullopt;
      auto registration = state_->waiters.add(state_->mutex, wakeup);
      lock.unlock();
      co_await detail::suspend(wakeup);
      if (cancel.is_cancelled()) co_return std::nullopt;
    }
  }

  // Blocking receive for plain threads; nothing when the deadline passed
  // first or `cancel` fired.
  std::optional<BroadcastResult<T>> recv_until(std::chrono::steady_clock::time_point deadline,
                                               const CancellationToken& cancel) {
    // Made before the lock: a token cancelled already runs it at once.
    auto hook = cancel.on_cancel([state = state_] {
      std::lock_guard lock(state->mutex);
      state->waiters.changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    for (;;) {
      auto result = take_locked();
      if (!std::holds_alternative<Empty>(result)) return narrow(std::move(result));
      if (cancel.is_cancelled()) return std::nullopt;
      if (state_->waiters.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        auto last = take_locked();
        if (std::holds_alternative<Empty>(last)) return std::nullopt;
        return narrow(std::move(last));
      }
    }
  }

  // Blocking receive for plain threads; nothing when the deadline passed first.
  std::optional<BroadcastResult<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      auto result = take_locked();
      if (!std::holds_alternative<Empty>(result)) return narrow(std::move(result));
      if (state_->waiters.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        auto last = take_locked();
        if (std::holds_alternative<Empty>(last)) return std::nullopt;
        return narrow(std::move(last));
      }
    }
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next_seq;
  }

  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  TryRecvResult<T> take_locked() {
    const auto capacity = static_cast<std::uint64_t>(state_->capacity);
    const auto oldest = state_->next_seq > capacity ? state_->next_seq - capacity : 0;
    if (position_ < oldest) {
      const auto missed = oldest - position_;
      position_ = oldest;
      return Lagged{missed};
    }
    if (position_ < state_->next_seq) {
      const auto& slot = state_->ring[position_ % capacity];
      ++position_;
      return *slot;
    }
    if (state_->closed) return Closed{};
    return Empty{};
  }

  static BroadcastResult<T> narrow(TryRecvResult<T>&& result) {
    return std::visit(
        [](auto&& value) -> BroadcastResult<T> {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Empty>) {
            return Closed{};
          } else {
            return BroadcastResult<T>(std::forward<decltype(value)>(value));
          }
        },
        std::move(result));
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_ = 0;
};

}  // namespace morvane::async
