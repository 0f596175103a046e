#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "db/checkpoint_policy.hpp"
#include "db/detail/kernel_state.hpp"
#include "db/detail/write_group.hpp"

namespace morvane::db {

namespace {
thread_local std::string t_kernel_thread_name;
}

std::string_view kernel_thread_name() noexcept { return t_kernel_thread_name; }

bool checkpoint_attempt_allowed(std::chrono::steady_clock::duration since_last_attempt) noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(since_last_attempt) >= kCheckpointMinInterval;
}

bool checkpoint_called_for(std::uint64_t wal_bytes, std::chrono::steady_clock::duration since_last_completed) noexcept {
  return wal_bytes >= kCheckpointWalBytes ||
         std::chrono::duration_cast<std::chrono::seconds>(since_last_completed) >= kCheckpointMaxAge;
}

std::uint64_t wal_file_bytes(const std::filesystem::path& database_path) noexcept {
  std::error_code ec;
  std::filesystem::path wal = database_path;
  wal += "-wal";
  auto size = std::filesystem::file_size(wal, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

namespace detail {

void set_kernel_thread_name(std::string full_name, const char* system_name) noexcept {
  try {
    t_kernel_thread_name = std::move(full_name);
  } catch (...) {
  }
  pthread_setname_np(pthread_self(), system_name);
}

namespace {

// Runs one checkpoint statement and counts it; a failure is dropped.
// Returns whether it ran and was not busy.
bool run_checkpoint(Connection& connection, const char* sql, const std::filesystem::path& database_path,
                    KernelCounters& counters) {
  const auto start = Clock::now();
  auto statement = connection.prepare(sql);
  if (!statement) return false;
  if (auto row = statement->step_row(); !row) return false;
  const bool busy = statement->column_int64(0) != 0;
  statement->reset();
  const std::uint64_t duration = whole_micros(Clock::now() - start);
  counters.checkpoint_total_us.fetch_add(duration);
  raise_to(counters.checkpoint_max_us, duration);
  counters.checkpoints.fetch_add(1);
  if (busy) counters.checkpoint_busy.fetch_add(1);
  counters.wal_bytes.store(wal_file_bytes(database_path));
  return !busy;
}

// A job that leaves with an exception is gone with its reply unsent, so its
// caller hears that the worker stopped; the worker itself goes on.
void run_guarded(JobPtr job, Connection& connection, std::size_t slot) {
  try {
    run_job(std::move(job), connection, slot);
  } catch (...) {
  }
}

void run_group_guarded(std::vector<JobPtr> jobs, Connection& connection) {
  try {
    run_write_group(std::move(jobs), connection);
  } catch (...) {
  }
}

// The next message of the shared reader queue without waiting: a job, a
// stop message (null) or nothing.
std::optional<JobPtr> take_read(ReaderReceiver& receiver) { return receiver.queue->try_pop(); }

}  // namespace

void reader_worker_loop(ReaderReceiver& receiver) {
  ReaderBell& bell = *receiver.bell;
  for (;;) {
    // Counted as polling while it looks, so that a job placed meanwhile wakes
    // no other reader; the epoch is read before the look, so that such a job
    // ends the polling at once. A caller reading in a loop sends its next job
    // within microseconds.
    bell.start_polling();
    const std::uint32_t seen = bell.epoch();
    auto message = take_read(receiver);
    if (!message && !receiver.queue->closed()) {
      spin_until([&] { return bell.epoch() != seen; }, kHandOffSpin);
      message = take_read(receiver);
    }
    bell.stop_polling();
    if (!message) {
      if (receiver.queue->closed()) return;
      const std::uint32_t asleep = bell.prepare_wait();
      message = take_read(receiver);
      if (!message && !receiver.queue->closed()) {
        bell.wait(asleep);
        continue;
      }
      bell.cancel_wait();
    }
    if (!message || !*message) return;
    // Callers may hold every connection for a moment; a job is dropped
    // unrun only when the pool closed under it.
    auto slot = receiver.pool->take();
    if (!slot) continue;
    if (auto connection = receiver.pool->connection(*slot)) {
      run_guarded(std::move(*message), **connection, *slot);
    } else {
      run_job_unopened(std::move(*message), std::move(connection.error()));
    }
    receiver.pool->give_back(*slot);
  }
}

void checkpoint_step(WriterSeat& seat) {
  auto now = Clock::now();
  if (!checkpoint_attempt_allowed(now - seat.last_attempt)) return;
  std::uint64_t wal_bytes = wal_file_bytes(seat.database_path);
  seat.counters->wal_bytes.store(wal_bytes);
  if (!checkpoint_called_for(wal_bytes, now - seat.last_completed)) return;
  seat.last_attempt = Clock::now();
  if (run_checkpoint(*seat.connection, "PRAGMA wal_checkpoint(PASSIVE)", seat.database_path, *seat.counters)) {
    seat.last_completed = Clock::now();
  }
}

void writer_worker_loop(WriterSeat& seat, JobQueue& queue, WriterSetUp set_up) {
  Connection& connection = *seat.connection;
  bool set = false;

  for (;;) {
    auto message = queue.pop();
    if (!message || !*message) break;
    std::unique_lock lease(seat.lease);
    if (!set) {
      if (auto done = set_up(connection); !done) {
        run_job_unopened(std::move(*message), std::move(done.error()));
        continue;
      }
      set = true;
      seat.ready.store(true, std::memory_order_release);
    }
    // The writes queued behind this one go into its transaction.
    std::vector<JobPtr> group;
    group.push_back(std::move(*message));
    bool stopping = false;
    while (group.size() < kWriteGroupLimit) {
      auto next = queue.try_pop();
      if (!next) break;
      if (!*next) {
        stopping = true;
        break;
      }
      group.push_back(std::move(*next));
    }
    run_group_guarded(std::move(group), connection);
    seat.worked = true;
    if (stopping) break;
    checkpoint_step(seat);
  }

  {
    std::lock_guard lease(seat.lease);
    if (seat.worked) run_checkpoint(connection, "PRAGMA wal_checkpoint(TRUNCATE)", seat.database_path, *seat.counters);
  }
  // Jobs admitted behind the stop message are dropped; their callers hear
  // that the writer stopped.
  queue.close_and_drain();
}

}  // namespace detail
}  // namespace morvane::db
