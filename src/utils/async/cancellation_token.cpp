/*
 * Implements cancellation as a state shared by the copies of a token: a flag, a map of callbacks
 * and weak links to child states. Cancelling sets the flag and takes callbacks and children out
 * under the mutex, then wakes blocked threads, runs the callbacks and goes down to the children
 * with it released. Registering a callback and adding a child test the flag under that same mutex,
 * so neither can slip past a cancellation running at the same time.
 */
#include "utils/async/cancellation_token.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "utils/async/wakeup.hpp"
#include "utils/async/panic.hpp"

namespace morvane::async {

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  // Starts at 1 because a CancelCallback with id 0 holds no registration.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  // Weak: a child nobody holds any more needs no cancelling.
  std::vector<std::weak_ptr<CancelState>> children;
};

namespace {

void cancel_state(const std::shared_ptr<CancelState>& state) {
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  std::vector<std::weak_ptr<CancelState>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load()) return;
    state->cancelled.store(true);
    // Taken out here and run after the unlock, since a callback may use this token again and the
    // mutex is not recursive. From here on reset finds no entry and cannot stop a callback.
    callbacks.swap(state->callbacks);
    children.swap(state->children);
  }
  state->changed.notify_all();
  for (auto& [id, callback] : callbacks) run_guarded(callback);
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

}  // namespace
}  // namespace detail

CancelCallback::CancelCallback(std::weak_ptr<detail::CancelState> state, std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelCallback::~CancelCallback() { reset(); }

void CancelCallback::reset() noexcept {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::move_only_function<void()> removed;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->callbacks.find(id_);
      if (it != state->callbacks.end()) {
        // Moved out so that the callback and its captures are destroyed after the unlock; a
        // destructor among them may come back to this token.
        removed = std::move(it->second);
        state->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

bool CancelCallback::registered() const noexcept {
  if (id_ == 0) return false;
  auto state = state_.lock();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->callbacks.contains(id_);
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelState> state) noexcept
    : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::CancelState>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) {
      child_state->cancelled.store(true);
    } else {
      // Drops children already gone, so the list does not grow with every child ever made.
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child_state);
    }
  }
  return CancellationToken(std::move(child_state));
}

void CancellationToken::cancel() const { detail::cancel_state(state_); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

CancelCallback CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelCallback(state_, id);
    }
  }
  // Reached only when the token was cancelled already; the empty handle returned has nothing to
  // deregister.
  run_guarded(callback);
  return CancelCallback();
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled.load(); });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto wakeup = std::make_shared<detail::Wakeup>();
  // Held in the coroutine frame, so dropping a suspended waiter removes its callback. The lambda
  // shares the wakeup, which keeps it alive if the callback is running just then.
  auto registration = on_cancel([wakeup] { wakeup->wake(); });
  co_await detail::suspend(wakeup);
}

}  // namespace morvane::async
