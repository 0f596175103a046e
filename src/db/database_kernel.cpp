/*
 * Brings database jobs to one writer connection or a pool of reader connections, either on the
 * caller's own thread or through queues served by worker threads. run_write_here and run_read_here
 * try the direct way; when they return false the job is untouched and can go to admit or
 * admit_async. Those two count the job as queued, start a worker if one is needed and push within
 * a time limit. The direct runs look at the same counts and step back while work of their kind is
 * queued. stop_and_join closes the queues, waits for the workers and only then gives up the
 * connections.
 */
#include "db/database_kernel.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "db/detail/hand_off.hpp"
#include "db/detail/kernel_state.hpp"

namespace morvane::db {


std::expected<void, DbError> DatabaseKernel::State::grow_readers(std::uint64_t pending,
                                                                 const OperationContext& context) {
  // The first reader is always wanted; more only while below the limit and when more reads are
  // queued than readers are free. With 2 started, 3 pending and 1 free, a third is wanted if the
  // limit allows it. One call starts at most one.
  const auto wanted = [&](unsigned started) {
    return started == 0 || (started < kReaderCount && pending > reader_bell->free_readers());
  };
  if (!wanted(readers_running.load(std::memory_order_acquire))) return {};
  std::lock_guard lock(workers_mutex);
  // The test is repeated under the mutex because another caller may have started a reader since
  // the first look. Closed workers are not an error here; the caller goes on to the push.
  if (workers_closed || !reader_receiver || !wanted(started_readers)) return {};
  const unsigned index = started_readers;
  try {
    // The thread keeps its own reference to the receiver and takes nothing else from this State,
    // so release_workers can drop the State's reference independently.
    workers.emplace_back([receiver = reader_receiver, index] {
      // Linux allows 15 characters in a thread name; "mrv-db-reader-0" is exactly that long.
      detail::set_kernel_thread_name(fmt::format("morvane-db-reader-{}", index),
                                     fmt::format("mrv-db-reader-{}", index).c_str());
      detail::reader_worker_loop(*receiver);
    });
  } catch (const std::system_error& failure) {
    // The readers already running take the job in turn.
    if (started_readers > 0) return {};
    // With no reader at all the job would wait with nobody to take it, so the caller is told
    // instead.
    return std::unexpected(db_error(DbErrorKind::WorkerUnavailable, context,
                                    fmt::format("failed to spawn database reader worker: {}", failure.what())));
  }
  // Counted only once the thread exists, so a failed start leaves the number right. The release
  // store pairs with the acquire load in the unlocked check above.
  readers_running.store(++started_readers, std::memory_order_release);
  return {};
}

std::expected<void, DbError> DatabaseKernel::State::ensure_writer(const OperationContext& context) {
  // Once the writer runs, each later call ends here without touching the mutex.
  if (writer_running.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(workers_mutex);
  if (writer_started || workers_closed) return {};
  try {
    workers.emplace_back([seat = writer_seat, queue = writer_queue, set_up = writer_set_up] {
      detail::set_kernel_thread_name("morvane-db-writer", "mrv-db-writer");
      detail::writer_worker_loop(*seat, *queue, set_up);
    });
  } catch (const std::system_error& failure) {
    // writer_started is still false at this point, so the next write tries to start the thread
    // again.
    return std::unexpected(db_error(DbErrorKind::WorkerUnavailable, context,
                                    fmt::format("failed to spawn database writer worker: {}", failure.what())));
  }
  writer_started = true;
  writer_running.store(true, std::memory_order_release);
  return {};
}

std::pair<unsigned, bool> DatabaseKernel::State::close_workers() noexcept {
  std::lock_guard lock(workers_mutex);
  // Both starters test this flag under the same mutex, so the numbers returned are final: no
  // worker can be added after them.
  workers_closed = true;
  return {started_readers, writer_started};
}

void DatabaseKernel::State::release_workers() noexcept {
  std::shared_ptr<detail::ReaderReceiver> receiver;
  bool writer_ran = false;
  {
    std::lock_guard lock(workers_mutex);
    workers_closed = true;
    // Swapped out under the mutex but dropped after it is released, so closing the queue and
    // destroying leftover jobs does not happen with the mutex held.
    receiver.swap(reader_receiver);
    writer_ran = writer_started;
  }
  // The last holder closes the reader queue and drops what it still holds.
  receiver.reset();
  // A writer that ran dropped the rest of its queue itself.
  if (!writer_ran && writer_queue) (void)writer_queue->close_and_drain();
  if (writer_seat) {
    // A caller still writing on its own thread finishes first.
    std::lock_guard lease(writer_seat->lease);
    // run_write_here looks at the connection under this same lease, so a caller that comes later
    // finds it empty and backs off.
    writer_seat->connection.reset();
  }
}

void DatabaseKernel::State::stop_and_join() noexcept {
  // The queues close before the bell rings, so that a reader woken by it finds its queue already
  // closed. Joining before these steps could wait forever on a sleeping worker.
  if (reader_queue) reader_queue->close();
  if (reader_bell) reader_bell->ring_all();
  if (writer_queue) writer_queue->close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(workers_mutex);
    workers_closed = true;
    // The threads are joined from a local list: holding the mutex meanwhile would block callers in
    // grow_readers and ensure_writer until the workers were done.
    threads.swap(workers);
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    // The kernel may be dropped from one of its own workers. A thread that joins itself gets an
    // exception, which would end the process in this noexcept function, so it is detached.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Comes after the joins, so joined workers no longer use the connections that are closed here
  // and in the pool.
  release_workers();
  if (reader_pool) reader_pool->close();
}

DatabaseKernel::DatabaseKernel(std::unique_ptr<State> state) : state_(std::move(state)) {}

DatabaseKernel::~DatabaseKernel() {
  // A kernel dropped without shutdown still lets its workers finish what was
  // queued; the ownership lock goes only after their connections closed.
  state_->stop_and_join();
}

std::uint64_t DatabaseKernel::id() const noexcept { return state_->kernel_id; }

const std::filesystem::path& DatabaseKernel::path() const noexcept { return state_->path; }

KernelStats DatabaseKernel::stats() const { return state_->counters->snapshot(); }

KernelStats kernel_stats(const DatabaseKernel& kernel) { return kernel.stats(); }

std::optional<DbError> DatabaseKernel::check_reentry(const OperationContext& context,
                                                     const CallerLocation& caller) const {
  // The lookup goes by this kernel's id, so only an operation active on the same kernel leads to a
  // refusal.
  if (auto active = detail::find_active_operation(state_->kernel_id)) {
    return detail::reentrant_lease_error(context, caller, *active);
  }
  return std::nullopt;
}

std::optional<DbError> DatabaseKernel::ensure_running(const OperationContext& context,
                                                      const CallerLocation& caller) const {
  // This is only a snapshot, as shutdown may begin right after it. run_write_here therefore tests
  // the flag again under the lease, and a closed queue refuses the push.
  if (state_->running.load()) return std::nullopt;
  return attach_caller_location(db_error(DbErrorKind::WorkerUnavailable, context, "database kernel is shutting down"),
                                caller);
}

detail::JobHeader DatabaseKernel::job_header(DbAccess access, OperationContext context,
                                             const CallerLocation& caller) const {
  // The counters are passed as a bare pointer, so they must outlive the job.
  return detail::JobHeader{access, std::move(context), caller, {}, state_->counters.get(), state_->kernel_id};
}

bool DatabaseKernel::run_write_here(detail::KernelJob& job) {
  // Queued writes go first, and only the writer thread uses the connection
  // before it is set up.
  if (state_->counters->queued_writes.value.load(std::memory_order_relaxed) != 0) return false;
  detail::WriterSeat& seat = *state_->writer_seat;
  // The acquire load makes what the writer thread wrote before setting the flag visible here.
  if (!seat.ready.load(std::memory_order_acquire)) return false;
  // The writer thread lets go a moment after it answered the last write; a
  // caller that comes just then waits that moment rather than a hand-off.
  std::unique_lock lease(seat.lease, std::defer_lock);
  const auto& queued = state_->counters->queued_writes.value;
  // The wait also ends as soon as a write is queued, since that one is to go first.
  if (!detail::spin_until([&] { return lease.try_lock(); }, detail::kHandOffSpin,
                          [&](std::chrono::nanoseconds) { return queued.load(std::memory_order_relaxed) != 0; })) {
    return false;
  }
  // A kernel shutting down lets its writer thread finish the queue alone.
  if (!seat.connection || !state_->running.load()) return false;
  try {
    detail::run_taken_job(job, *seat.connection, detail::kWriterSlot);
    // The checkpoint step runs on the caller's thread under the same lease, so no other write
    // comes in between. A job that throws skips both this mark and the step.
    seat.worked = true;
    detail::checkpoint_step(seat);
  } catch (...) {
    // As on the writer thread: the caller hears that no result came.
  }
  // The lease goes before the job is released, so that whatever the release does cannot hold up
  // the next writer.
  lease.unlock();
  job.release();
  return true;
}

bool DatabaseKernel::run_read_here(detail::KernelJob& job) {
  // Queued reads go first: a caller that found no idle connection is not
  // overtaken by later ones.
  if (state_->counters->queued_reads.value.load(std::memory_order_relaxed) != 0) return false;
  detail::ReaderPool& pool = *state_->reader_pool;
  // Does not wait: with no slot to be had the job is left for the queue.
  auto slot = pool.try_take();
  if (!slot) return false;
  try {
    if (auto connection = pool.connection(*slot)) {
      detail::run_taken_job(job, **connection, *slot);
    } else {
      // The job counts as handled even though no connection could be had: it has its answer, so
      // the result is true and it must not be queued as well.
      job.reply_error(std::move(connection.error()));
    }
  } catch (...) {
    // As on a reader thread: the caller hears that no result came.
  }
  // Reached on each path once a slot was taken, because the catch above lets nothing through; a
  // slot not returned would be lost to later reads.
  pool.give_back(*slot);
  job.release();
  return true;
}

namespace {

std::atomic<std::uint64_t>& queued_counter(detail::KernelCounters& counters, DbAccess access) {
  return counters.queued(access == DbAccess::Read);
}

DbError queue_closed_error(const OperationContext& context) {
  return db_error(DbErrorKind::WorkerUnavailable, context, "database worker queue is closed");
}

DbError admission_timeout_error(const OperationContext& context) {
  return db_error(DbErrorKind::AdmissionTimeout, context,
                  fmt::format("database queue admission exceeded {} ms", kAdmissionLimit.count()));
}

}  // namespace

std::expected<void, DbError> DatabaseKernel::start_worker_for(DbAccess access, std::uint64_t pending,
                                                              const OperationContext& context) {
  // The pending count matters only for reads, since there is a single writer however long its
  // queue is.
  return access == DbAccess::Read ? state_->grow_readers(pending, context) : state_->ensure_writer(context);
}

std::expected<void, DbError> DatabaseKernel::admit(detail::JobPtr job) {
  detail::JobHeader& header = job->header();
  const DbAccess access = header.access;
  detail::JobQueue& queue = access == DbAccess::Read ? *state_->reader_queue : *state_->writer_queue;
  auto& queued = queued_counter(*state_->counters, access);

  // Counted before the worker check and the push, so direct runs start to step back at once and
  // the new job is included in the number grow_readers compares. A successful push leaves the
  // count raised; each failure below takes it off again.
  queued.fetch_add(1);
  if (auto started = start_worker_for(access, queued.load(), header.context); !started) {
    job.reset();
    queued.fetch_sub(1);
    return std::unexpected(std::move(started.error()));
  }
  // Set before the first attempt, so time spent waiting for room counts as time in the queue, and
  // because the header may not be touched once the job is pushed.
  header.enqueued = detail::Clock::now();
  const auto start = header.enqueued;
  for (;;) {
    // Until it is placed the job is still ours, and so is its header.
    switch (queue.try_push(job)) {
      case async::PushStatus::pushed:
        if (access == DbAccess::Read) state_->reader_bell->ring(queued.load());
        return {};
      case async::PushStatus::closed: {
        // The error is built first because the context lies in the header, which is destroyed with
        // the job.
        DbError error = queue_closed_error(header.context);
        job.reset();
        queued.fetch_sub(1);
        return std::unexpected(std::move(error));
      }
      case async::PushStatus::full:
      case async::PushStatus::timed_out:
        break;
    }
    // Tested after an attempt, so even a very short limit allows one push.
    if (detail::Clock::now() - start >= kAdmissionLimit) {
      DbError error = admission_timeout_error(header.context);
      job.reset();
      queued.fetch_sub(1);
      return std::unexpected(std::move(error));
    }
    // This blocks the calling thread between attempts; coroutines use admit_async, which suspends
    // instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

boost::asio::awaitable<std::expected<void, DbError>> DatabaseKernel::admit_async(detail::JobPtr job,
                                                                                 const OperationContext& context) {
  detail::JobHeader& header = job->header();
  const DbAccess access = header.access;
  // The queue, bell and counters are held by shared pointers in the coroutine, and nothing after
  // the co_await reads this kernel's members. The context is only a reference and must live until
  // the coroutine ends.
  std::shared_ptr<detail::JobQueue> queue = access == DbAccess::Read ? state_->reader_queue : state_->writer_queue;
  std::shared_ptr<detail::ReaderBell> bell = state_->reader_bell;
  std::shared_ptr<detail::KernelCounters> counters = state_->counters;
  auto& queued = queued_counter(*counters, access);

  queued.fetch_add(1);
  if (auto started = start_worker_for(access, queued.load(), context); !started) {
    job.reset();
    queued.fetch_sub(1);
    co_return std::unexpected(std::move(started.error()));
  }
  header.enqueued = detail::Clock::now();
  // The job is moved away here, so its header must not be read afterwards; the errors below use
  // the caller's context instead.
  auto status = co_await queue->async_push(std::move(job), detail::Clock::now() + kAdmissionLimit);
  switch (status) {
    case async::PushStatus::pushed:
      if (access == DbAccess::Read) bell->ring(queued.load());
      co_return std::expected<void, DbError>{};
    case async::PushStatus::closed:
      // Unlike in admit there is no job left to drop here, only the count to take back.
      queued.fetch_sub(1);
      co_return std::unexpected(queue_closed_error(context));
    case async::PushStatus::full:
    case async::PushStatus::timed_out:
      break;
  }
  queued.fetch_sub(1);
  co_return std::unexpected(admission_timeout_error(context));
}

std::optional<DbError> DatabaseKernel::enter_gate(const OperationContext& context, const CallerLocation& caller) {
  {
    std::lock_guard lock(state_->gate_mutex);
    // Flag, gate and lease count are handled under one mutex, so a lease is either counted before
    // the gate closes or refused. Each success needs one matching leave_gate.
    if (!state_->gate_closed && state_->running.load()) {
      ++state_->gate_leases;
      return std::nullopt;
    }
  }
  // Shutdown holds the gate only to clear the running flag, so an awaiting
  // submit that meets it is refused exactly as after the flag was cleared.
  return attach_caller_location(db_error(DbErrorKind::WorkerUnavailable, context, "database kernel is shutting down"),
                                caller);
}

void DatabaseKernel::leave_gate() noexcept {
  {
    std::lock_guard lock(state_->gate_mutex);
    // The test keeps an unmatched call from taking the count below zero.
    if (state_->gate_leases > 0) --state_->gate_leases;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into it. Each
  // leave wakes the waiters, so they have to check the lease count themselves.
  state_->gate_released.notify_all();
}

DbError DatabaseKernel::worker_stopped_error(DbAccess access, const OperationContext& context,
                                             const CallerLocation& caller) const {
  // For a job that ended without an answer, as when the catch blocks in the direct runs swallow an
  // exception.
  const char* message = access == DbAccess::Read ? "database reader worker stopped before returning a result"
                                                 : "database writer worker stopped before returning a result";
  return attach_caller_location(db_error(DbErrorKind::WorkerUnavailable, context, message), caller);
}

}  // namespace morvane::db
