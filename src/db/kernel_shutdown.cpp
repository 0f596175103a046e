/*
 * Stops the storage kernel in a fixed order. New work is refused first, then each started worker
 * is sent an empty job as its stop signal, the threads are joined, and the reader connections
 * close last. shutdown_storage wraps this for the owner of a handle: it empties the handle, logs
 * the counters and turns a failure into text.
 */
#include "db/kernel_shutdown.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "db/detail/kernel_state.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/log.hpp"

namespace morvane::db {

namespace {

DbError shutdown_error(DbErrorKind kind, std::string message) {
  return db_error_with_message(kind, "database.shutdown", "shutdown", std::move(message));
}

}  // namespace

std::expected<void, DbError> DatabaseKernel::shutdown() {
  State& state = *state_;
  std::unique_lock gate(state.gate_mutex);
  state.gate_closed = true;
  state.gate_released.wait(gate, [&] { return state.gate_leases == 0; });

  // The exchange lets exactly one caller do the stopping; a later one sees false and returns
  // success at once.
  const bool was_running = state.running.exchange(false);
  // The gate stays closed for good; its mutex is not held any longer, so
  // awaiting submits are refused without waiting for the joins below.
  gate.unlock();
  if (!was_running) return {};

  const auto forever = detail::Clock::time_point::max();
  const auto [readers, writer] = state.close_workers();
  for (unsigned i = 0; i < readers; ++i) {
    // One empty job per started reader, as each takes one and ends. The push has no deadline, so a
    // full queue delays shutdown rather than failing it.
    detail::JobPtr stop;
    const auto pushed = state.reader_queue->push_until(stop, forever);
    state.reader_bell->ring_all();
    if (pushed != async::PushStatus::pushed) {
      return std::unexpected(shutdown_error(DbErrorKind::WorkerUnavailable, "database reader queue closed during shutdown"));
    }
  }
  if (writer) {
    detail::JobPtr stop;
    if (state.writer_queue->push_until(stop, forever) != async::PushStatus::pushed) {
      return std::unexpected(shutdown_error(DbErrorKind::WorkerUnavailable, "database writer queue closed during shutdown"));
    }
  }

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state.workers_mutex);
    // The threads are moved out so that the joins run without workers_mutex held.
    threads.swap(state.workers);
  }
  try {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  } catch (const std::exception& failure) {
    return std::unexpected(
        shutdown_error(DbErrorKind::Internal, fmt::format("failed to join database workers: {}", failure.what())));
  }
  state.release_workers();
  // Reads that callers run on their own threads end before the connections
  // close.
  state.reader_pool->close();
  return {};
}

std::expected<void, std::string> shutdown_storage(const DbHandle& handle) {
  async::assert_not_io_thread("shutdown_storage");
  std::shared_ptr<DatabaseKernel> kernel = handle.take_kernel();
  if (!kernel) return {};
  // Logged before the stop, so jobs still queued or running show up in the counts.
  log_line("storage", shutdown_line(kernel->stats()));
  if (auto stopped = kernel->shutdown(); !stopped) return std::unexpected(to_text(stopped.error()));
  return {};
}

}  // namespace morvane::db
