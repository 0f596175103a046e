#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/detail/kernel_counters.hpp"

namespace morvane::db::detail {

// The reader connections, each held by one party at a time: a reader thread
// running a queued job, or a blocking caller that runs its read on its own
// thread. Taking an idle connection is one compare-and-swap on a line of its
// own, so callers on many threads do not meet anywhere. A connection's index
// is also the counter slot its reads are counted in, which keeps each slot
// written by one thread at a time. A connection is opened by the first party
// that takes its slot: a start-up that reads little opens (and parses the
// schema on) one or two, not all of them. A thread's first take prefers a
// connection that is open already.
class ReaderPool {
 public:
  using Opener = std::function<std::expected<Connection, DbError>()>;

  ReaderPool(std::size_t size, Opener open);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  std::size_t size() const noexcept { return connections_.size(); }
  // The connection of a slot the caller holds, opened now if it never was.
  std::expected<Connection*, DbError> connection(std::size_t slot);

  // An idle connection without waiting, or nothing when all are held or the
  // pool is closed.
  std::optional<std::size_t> try_take() noexcept;
  // Opens the first connection and loads the schema on it, before any read
  // can come: the start's one parse of the schema, which the first read then
  // finds done. Its failure fails the start.
  std::expected<void, DbError> warm_up();
  // Waits for an idle connection; nothing once the pool is closed.
  std::optional<std::size_t> take() noexcept;
  void give_back(std::size_t slot) noexcept;

  // Refuses further takes, waits until every connection was given back and
  // closes them all. A second call does nothing.
  void close() noexcept;

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kClosed = 2;

  bool claim(std::size_t slot) noexcept;
  std::optional<std::size_t> claim_from(std::size_t first, bool open_only) noexcept;
  // Sleeps until a connection may have been given back, unless `ready`
  // already holds when looked at after announcing the wait.
  template <class Ready>
  void sleep_unless(Ready&& ready) noexcept;
  // Sleeps until a connection may have been given back.
  void wait_for_give_back() noexcept;
  void wake_waiters() noexcept;

  Opener open_;
  std::vector<std::optional<Connection>> connections_;
  // The slots before the writer's are the readers'.
  std::array<PaddedAtomic<std::uint32_t>, kWriterSlot> states_;
  // Set once a slot's connection is open; read by takers that do not hold it.
  std::array<std::atomic<bool>, kWriterSlot> opened_{};
  alignas(kCacheLine) std::atomic<bool> closed_{false};
  // An event count for the threads waiting for a connection; giving one back
  // touches it only when somebody waits.
  alignas(kCacheLine) std::atomic<std::int32_t> waiters_{0};
  alignas(kCacheLine) std::atomic<std::uint32_t> given_back_{0};
};

}  // namespace morvane::db::detail
