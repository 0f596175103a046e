#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

#include "db/checkpoint_policy.hpp"
#include "db/connection.hpp"
#include "db/database_kernel.hpp"
#include "db/detail/kernel_counters.hpp"
#include "db/detail/kernel_job.hpp"
#include "db/detail/reader_pool.hpp"
#include "db/ownership_lock.hpp"
#include "utils/async/bounded_queue.hpp"

namespace morvane::db::detail {

using JobQueue = async::BoundedQueue<JobPtr>;

static_assert(kReaderCount + 1 == kWorkerSlots, "one counter slot per reader, then the writer's");

// The readers' shared end of the reader queue. When the last reader lets go,
// the queue closes and the jobs still in it are dropped, so their callers
// learn that no reader will run them.
struct ReaderReceiver {
  ReaderReceiver(std::shared_ptr<JobQueue> q, std::shared_ptr<ReaderBell> b, std::shared_ptr<KernelCounters> c,
                 std::shared_ptr<ReaderPool> p)
      : queue(std::move(q)), bell(std::move(b)), counters(std::move(c)), pool(std::move(p)) {}
  ~ReaderReceiver() { queue->close_and_drain(); }
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<ReaderBell> bell;
  std::shared_ptr<KernelCounters> counters;
  std::shared_ptr<ReaderPool> pool;
};

// Runs queued reads, each on whichever reader connection is idle.
void reader_worker_loop(ReaderReceiver& receiver);

// The writer connection and whoever may use it: the writer thread for the
// groups it takes from the queue and for checkpoints, or a caller that finds
// the connection idle and nothing queued, on its own thread. Either holds the
// lease while it uses the connection, so no write transaction is open while
// a checkpoint runs.
struct WriterSeat {
  WriterSeat(std::shared_ptr<Connection> c, std::filesystem::path p, std::shared_ptr<KernelCounters> k)
      : connection(std::move(c)), database_path(std::move(p)), counters(std::move(k)) {}
  std::mutex lease;
  // Set once the writer thread has set the connection up; callers use it
  // only from then on.
  std::atomic<bool> ready{false};
  // Guarded by the lease from here on.
  std::shared_ptr<Connection> connection;
  const std::filesystem::path database_path;
  const std::shared_ptr<KernelCounters> counters;
  // The first write may look at the log at once.
  Clock::time_point last_attempt = Clock::now() - kCheckpointMinInterval;
  Clock::time_point last_completed = Clock::now();
  bool worked = false;
};

// After a write, with the lease held: a passive checkpoint when one is due.
void checkpoint_step(WriterSeat& seat);

// Settings the writer applies to its connection before its first job; until
// they hold, each job meets their error and the next one tries again.
using WriterSetUp = std::expected<void, DbError> (*)(Connection& connection);
void writer_worker_loop(WriterSeat& seat, JobQueue& queue, WriterSetUp set_up);
void set_kernel_thread_name(std::string full_name, const char* system_name) noexcept;

}  // namespace morvane::db::detail

namespace morvane::db {

struct DatabaseKernel::State {
  std::shared_ptr<detail::JobQueue> reader_queue;
  std::shared_ptr<detail::JobQueue> writer_queue;
  std::shared_ptr<detail::ReaderBell> reader_bell;
  std::shared_ptr<detail::KernelCounters> counters;
  std::uint64_t kernel_id = 0;

  std::mutex gate_mutex;
  std::condition_variable gate_released;
  std::uint64_t gate_leases = 0;
  bool gate_closed = false;

  // The workers start when work comes for them, not with the kernel: a start
  // that reads on its callers' threads and writes nothing starts none.
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  // Reader threads started so far; no thread starts once this is closed.
  unsigned started_readers = 0;
  bool writer_started = false;
  bool workers_closed = false;
  // Seen without the mutex, so that the common case takes no lock.
  std::atomic<unsigned> readers_running{0};
  std::atomic<bool> writer_running{false};
  // The readers' end of the reader queue, for the readers still to start.
  std::shared_ptr<detail::ReaderReceiver> reader_receiver;
  detail::WriterSetUp writer_set_up = nullptr;

  OwnershipLock ownership_lock;
  std::atomic<bool> running{true};
  std::filesystem::path path;
  // Declared after the ownership lock: the connections close before it goes.
  std::shared_ptr<detail::ReaderPool> reader_pool;
  // The writer connection, checked at the start, with its lease; it closes
  // once the workers have ended, or unused when the writer never started.
  std::shared_ptr<detail::WriterSeat> writer_seat;

  // A reader thread more when `pending` reads wait and fewer readers are
  // free to take them; an error only when no reader thread runs at all.
  std::expected<void, DbError> grow_readers(std::uint64_t pending, const OperationContext& context);
  // The writer thread, started with the first write.
  std::expected<void, DbError> ensure_writer(const OperationContext& context);
  // No worker starts from here on; returns the readers started and whether
  // the writer was.
  std::pair<unsigned, bool> close_workers() noexcept;
  // After the workers were joined: the reads still queued are dropped (their
  // callers hear that no reader will run them) and so are the writes when
  // no writer ever ran.
  void release_workers() noexcept;

  // Closes the queues, waits for every thread still listed, then for the
  // reads running on their callers' threads, and closes the readers'
  // connections.
  void stop_and_join() noexcept;
};

}  // namespace morvane::db
