#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/async/asio.hpp"

namespace morvane::async {

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a token; destroying or resetting it
// deregisters the callback. Deregistration has no effect once the
// cancellation has started running the callbacks.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::weak_ptr<detail::CancelState> state, std::uint64_t id) noexcept;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

  void reset() noexcept;
  // True while the callback is registered and has not run.
  bool registered() const noexcept;

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// A shared flag with waiters. Copies observe the same cancellation; a child
// is cancelled together with its parent (never the other way round).
class CancellationToken {
 public:
  CancellationToken();
  // A moved-from token must still be usable, so moving copies.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  [[nodiscard]] CancellationToken child() const;

  // Idempotent. Runs the registered callbacks on the calling thread, then
  // cancels the children.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Runs `callback` once when the token is cancelled, or at once (on this
  // thread) when it already is.
  [[nodiscard]] CancelCallback on_cancel(std::move_only_function<void()> callback) const;

  // Blocks until cancelled or the deadline; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  // Completes when the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // Same token (same shared state), not merely both cancelled.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state) noexcept;
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace morvane::async
