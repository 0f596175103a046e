#include "db/detail/reader_pool.hpp"

#include <climits>
#include <cstdlib>

#include "db/detail/hand_off.hpp"

namespace morvane::db::detail {

namespace {

// Where this thread starts looking for an idle connection: the one it had
// last time, so that callers on different threads keep to their own.
thread_local std::size_t t_preferred_slot = [] {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}();
// Whether this thread has held a connection yet.
thread_local bool t_has_taken = false;

}  // namespace

ReaderPool::ReaderPool(std::size_t size, Opener open) : open_(std::move(open)), connections_(size) {
  if (connections_.size() > states_.size()) std::abort();
  for (std::size_t slot = connections_.size(); slot < states_.size(); ++slot) states_[slot].value.store(kClosed);
}

std::expected<Connection*, DbError> ReaderPool::connection(std::size_t slot) {
  std::optional<Connection>& held = connections_[slot];
  if (!held) {
    // Only the holder of the slot gets here, so nobody opens it twice.
    auto opened = open_();
    if (!opened) return std::unexpected(std::move(opened.error()));
    held.emplace(std::move(*opened));
    opened_[slot].store(true, std::memory_order_relaxed);
  }
  return &*held;
}

std::expected<void, DbError> ReaderPool::warm_up() {
  auto slot = claim_from(0, false);
  if (!slot) return {};
  auto connection = this->connection(*slot);
  std::expected<void, DbError> loaded;
  if (!connection) {
    loaded = std::unexpected(std::move(connection.error()));
  } else if (auto schema = (*connection)->prepare("SELECT 1 FROM sqlite_master LIMIT 0"); !schema) {
    // Naming a table makes SQLite read the schema; nothing is run.
    loaded = std::unexpected(classify_sqlite_error(OperationContext{"startup", "database.bootstrap"},
                                                   std::move(schema.error())));
  }
  give_back(*slot);
  return loaded;
}

bool ReaderPool::claim(std::size_t slot) noexcept {
  auto& state = states_[slot].value;
  std::uint32_t idle = kIdle;
  return state.load(std::memory_order_relaxed) == kIdle &&
         state.compare_exchange_strong(idle, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

std::optional<std::size_t> ReaderPool::claim_from(std::size_t first, bool open_only) noexcept {
  const std::size_t count = connections_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = (first + i) % count;
    if (open_only && !opened_[slot].load(std::memory_order_relaxed)) continue;
    if (claim(slot)) {
      t_preferred_slot = slot;
      t_has_taken = true;
      return slot;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> ReaderPool::try_take() noexcept {
  if (closed_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::size_t count = connections_.size();
  if (count == 0) return std::nullopt;
  const std::size_t first = t_preferred_slot % count;
  // A thread's first take looks for an open connection before it opens one
  // (a schema parse); later takes keep to the thread's own, so that callers
  // on different threads do not share connections.
  if (!t_has_taken) {
    if (auto slot = claim_from(first, true)) return slot;
  }
  return claim_from(first, false);
}

std::optional<std::size_t> ReaderPool::take() noexcept {
  for (;;) {
    if (auto slot = try_take()) return slot;
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    wait_for_give_back();
  }
}

template <class Ready>
void ReaderPool::sleep_unless(Ready&& ready) noexcept {
  // Announced before the last look, so that a connection given back after
  // it is followed by a wake-up (both sides are sequentially consistent).
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t seen = given_back_.load(std::memory_order_seq_cst);
  if (!ready()) futex_wait(given_back_, seen);
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void ReaderPool::wait_for_give_back() noexcept {
  sleep_unless([this] {
    if (closed_.load(std::memory_order_seq_cst)) return true;
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
      if (states_[slot].value.load(std::memory_order_seq_cst) == kIdle) return true;
    }
    return false;
  });
}

void ReaderPool::give_back(std::size_t slot) noexcept {
  states_[slot].value.store(kIdle, std::memory_order_seq_cst);
  wake_waiters();
}

void ReaderPool::wake_waiters() noexcept {
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  given_back_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(given_back_, INT_MAX);
}

void ReaderPool::close() noexcept {
  if (closed_.exchange(true, std::memory_order_seq_cst)) return;
  // Wake waiting takers so that they see the pool closed.
  given_back_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(given_back_, INT_MAX);
  for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
    auto& state = states_[slot].value;
    for (;;) {
      std::uint32_t idle = kIdle;
      if (state.compare_exchange_strong(idle, kClosed, std::memory_order_acq_rel)) break;
      // A read still runs on this connection; its give-back wakes us.
      sleep_unless([&state] { return state.load(std::memory_order_seq_cst) == kIdle; });
    }
    connections_[slot].reset();
  }
}

}  // namespace morvane::db::detail
