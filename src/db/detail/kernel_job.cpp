/*
 * Takes a job from its queue bookkeeping through one SQLite transaction to its reply. run_job
 * calls take_job, then run_taken_job, which records the operation for this thread, runs the
 * transaction, updates the counters and only then answers. Failures travel back up as an optional
 * DbError, where nullopt means success. The per-thread record is what lets a second operation on
 * the same kernel be refused while the first still runs on that thread.
 */
#include "db/detail/kernel_job.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

namespace morvane::db::detail {

namespace {

// Used as a stack, newest last. An entry keeps op_key as a view, so the text behind it must
// outlive the entry.
thread_local std::vector<ActiveOperation> t_active_operations;

}  // namespace

void rollback_if_open(Connection& connection) {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail for
  // want of one.
  if (connection.in_transaction()) {
    // The outcome does not matter: a failed rollback leaves SQLite to roll
    // back on the next BEGIN, and the job's error is already decided.
    (void)connection.run_cached("ROLLBACK");
  }
}

std::optional<DbError> call_closure(KernelJob& job, Connection& connection) {
  const JobHeader& header = job.header();
  Transaction transaction(connection);
  std::optional<std::string> closure_error;
  // No exception from the closure may pass this point: the rollback, the counters and the reply
  // further up all depend on a normal return.
  try {
    closure_error = job.call(transaction);
  } catch (const std::exception& failure) {
    return callback_panic_error(header.context, std::string_view(failure.what()));
  } catch (...) {
    return callback_panic_error(header.context, std::nullopt);
  }
  if (closure_error) return db_error(DbErrorKind::Application, header.context, std::move(*closure_error));
  return std::nullopt;
}

namespace {

// Runs the closure inside an open transaction and ends the transaction.
std::optional<DbError> run_in_transaction(KernelJob& job, Connection& connection) {
  const JobHeader& header = job.header();
  // IMMEDIATE takes the write lock at once, so a write that finds the database busy fails here,
  // before its closure has run. DEFERRED takes no lock until the first statement needs one.
  const char* begin = header.access == DbAccess::Read ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
  if (auto begun = connection.run_cached(begin); !begun) {
    return classify_sqlite_error(header.context, std::move(begun.error()));
  }
  if (auto failed = call_closure(job, connection)) {
    rollback_if_open(connection);
    return failed;
  }
  if (auto committed = connection.run_cached("COMMIT"); !committed) {
    rollback_if_open(connection);
    // The closure has already stored its value in the job, but its changes were not committed, so
    // the value must not outlive them.
    job.discard_value();
    return classify_sqlite_error(header.context, std::move(committed.error()));
  }
  return std::nullopt;
}

std::optional<DbError> run_with_durability(KernelJob& job, Connection& connection) {
  const JobHeader& header = job.header();
  if (header.access == DbAccess::Write) {
    if (auto set = set_commit_level(connection, header.context.durability); !set) {
      return classify_sqlite_error(header.context, std::move(set.error()));
    }
  }
  return run_in_transaction(job, connection);
}

}  // namespace

std::expected<void, SqliteError> set_commit_level(Connection& connection, Durability durability) {
  return connection.set_synchronous(durability == Durability::Synced ? Synchronous::Full : Synchronous::Normal);
}

bool take_job(KernelJob& job, std::size_t reader_slot) {
  JobHeader& header = job.header();
  KernelCounters& counters = *header.counters;
  const bool read = header.access == DbAccess::Read;
  const std::size_t slot = read ? reader_slot : kWriterSlot;

  job.taken();
  counters.queued(read).fetch_sub(1, std::memory_order_relaxed);
  // The wait is recorded even when the caller has gone, since the job did spend that time in the
  // queue.
  raise_to(counters.workers[slot].max_queue_wait_us, whole_micros(Clock::now() - header.enqueued));
  return !job.caller_gone();
}

void run_job(JobPtr job, Connection& connection, std::size_t reader_slot) {
  // This function owns the job, so it is released on return whether it ran or was skipped. For a
  // blocking submit the release wakes the submitter, so the reply has to be in place by then.
  if (take_job(*job, reader_slot)) run_taken_job(*job, connection, reader_slot);
}

void run_job_unopened(JobPtr job, DbError error) {
  JobHeader& header = job->header();
  job->taken();
  header.counters->queued(header.access == DbAccess::Read).fetch_sub(1, std::memory_order_relaxed);
  if (job->caller_gone()) return;
  job->reply_error(std::move(error));
}

void run_taken_job(KernelJob& job, Connection& connection, std::size_t reader_slot) {
  JobHeader& header = job.header();
  KernelCounters& counters = *header.counters;
  const bool read = header.access == DbAccess::Read;
  const std::size_t slot = read ? reader_slot : kWriterSlot;

  const auto lease_start = Clock::now();
  counters.start_job(slot, lease_start);

  std::optional<DbError> error;
  // When the push is refused, nothing was recorded, so there is nothing to pop and the closure
  // does not run.
  if (auto pushed = push_active_operation(header.kernel_id, header.access, header.context, header.caller); !pushed) {
    error = std::move(pushed.error());
  } else {
    error = run_with_durability(job, connection);
    pop_active_operation();
  }

  if (!read && error) counters.rollbacks.fetch_add(1);
  // Comes before the reply, so a caller that has its answer finds this job already counted and no
  // longer active.
  counters.finish_job(slot, Clock::now() - lease_start);

  if (error) {
    job.reply_error(std::move(*error));
  } else {
    job.reply_value();
  }
}

std::optional<ActiveOperation> find_active_operation(std::uint64_t kernel_id) {
  for (auto it = t_active_operations.rbegin(); it != t_active_operations.rend(); ++it) {
    if (it->kernel_id == kernel_id) return *it;
  }
  return std::nullopt;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, DbError> push_active_operation(
    std::uint64_t kernel_id, DbAccess access, const OperationContext& context, const CallerLocation& caller) {
  // Operations on different kernels may nest on one thread. With kernel 1 active, a push for
  // kernel 2 succeeds, while another for kernel 1 gets the error and uses up no sequence number.
  if (auto active = find_active_operation(kernel_id)) {
    return std::unexpected(reentrant_lease_error(context, caller, *active));
  }
  std::uint64_t sequence = next_operation_sequence();
  t_active_operations.push_back(ActiveOperation{caller, context.op_key, kernel_id, sequence, access});
  return std::pair{kernel_id, sequence};
}

void pop_active_operation() noexcept {
  // Removes the newest entry whatever its kernel, so pops must mirror successful pushes in reverse
  // order.
  if (!t_active_operations.empty()) t_active_operations.pop_back();
}

DbError reentrant_lease_error(const OperationContext& context, const CallerLocation& caller,
                              const ActiveOperation& active) {
  DbError error = db_error(
      DbErrorKind::ReentrantLease, context,
      fmt::format("direct same-thread {} lease reentry from {}:{}:{} while {} operation '{}' from {}:{}:{} is active",
                  access_name(active.access), caller.file, caller.line, caller.column, access_name(active.access),
                  active.op_key, active.caller.file, active.caller.line, active.caller.column));
  return attach_caller_location(std::move(error), caller);
}

}  // namespace morvane::db::detail
