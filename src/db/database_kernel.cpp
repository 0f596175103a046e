#include "db/database_kernel.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "db/detail/kernel_state.hpp"

namespace morvane::db {

namespace detail {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

void DatabaseKernel::State::stop_and_join() noexcept {
  if (reader_queue) reader_queue->close();
  if (writer_queue) writer_queue->close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(workers_mutex);
    threads.swap(workers);
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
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
  if (auto active = detail::find_active_operation(state_->kernel_id)) {
    return detail::reentrant_lease_error(context, caller, *active);
  }
  return std::nullopt;
}

std::optional<DbError> DatabaseKernel::ensure_running(const OperationContext& context,
                                                      const CallerLocation& caller) const {
  if (state_->running.load()) return std::nullopt;
  return attach_caller_location(db_error(DbErrorKind::WorkerUnavailable, context, "database kernel is shutting down"),
                                caller);
}

detail::JobHeader DatabaseKernel::job_header(DbAccess access, const OperationContext& context,
                                             const CallerLocation& caller) const {
  return detail::JobHeader{access, context, caller, detail::Clock::now(), state_->counters, state_->kernel_id};
}

namespace {

std::atomic<std::uint64_t>& queued_counter(detail::KernelCounters& counters, DbAccess access) {
  return access == DbAccess::Read ? counters.queued_reads : counters.queued_writes;
}

DbError queue_closed_error(const OperationContext& context) {
  return db_error(DbErrorKind::WorkerUnavailable, context, "database worker queue is closed");
}

DbError admission_timeout_error(const OperationContext& context) {
  return db_error(DbErrorKind::AdmissionTimeout, context,
                  fmt::format("database queue admission exceeded {} ms", kAdmissionLimit.count()));
}

}  // namespace

std::expected<void, DbError> DatabaseKernel::admit(std::unique_ptr<detail::KernelJob> job) {
  detail::JobHeader& header = job->header();
  const DbAccess access = header.access;
  const OperationContext context = header.context;
  detail::JobQueue& queue = access == DbAccess::Read ? *state_->reader_queue : *state_->writer_queue;
  auto& queued = queued_counter(*state_->counters, access);

  header.enqueued = detail::Clock::now();
  queued.fetch_add(1);
  const auto start = detail::Clock::now();
  for (;;) {
    switch (queue.try_push(job)) {
      case async::PushStatus::pushed:
        return {};
      case async::PushStatus::closed:
        job.reset();
        queued.fetch_sub(1);
        return std::unexpected(queue_closed_error(context));
      case async::PushStatus::full:
      case async::PushStatus::timed_out:
        break;
    }
    if (detail::Clock::now() - start >= kAdmissionLimit) {
      job.reset();
      queued.fetch_sub(1);
      return std::unexpected(admission_timeout_error(context));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

boost::asio::awaitable<std::expected<void, DbError>> DatabaseKernel::admit_async(
    std::unique_ptr<detail::KernelJob> job) {
  detail::JobHeader& header = job->header();
  const DbAccess access = header.access;
  const OperationContext context = header.context;
  std::shared_ptr<detail::JobQueue> queue = access == DbAccess::Read ? state_->reader_queue : state_->writer_queue;
  std::shared_ptr<detail::KernelCounters> counters = state_->counters;
  auto& queued = queued_counter(*counters, access);

  header.enqueued = detail::Clock::now();
  queued.fetch_add(1);
  auto status = co_await queue->async_push(std::move(job), detail::Clock::now() + kAdmissionLimit);
  switch (status) {
    case async::PushStatus::pushed:
      co_return std::expected<void, DbError>{};
    case async::PushStatus::closed:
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
    if (state_->gate_leases > 0) --state_->gate_leases;
  }
  state_->gate_released.notify_all();
}

DbError DatabaseKernel::worker_stopped_error(DbAccess access, const OperationContext& context,
                                             const CallerLocation& caller) const {
  const char* message = access == DbAccess::Read ? "database reader worker stopped before returning a result"
                                                 : "database writer worker stopped before returning a result";
  return attach_caller_location(db_error(DbErrorKind::WorkerUnavailable, context, message), caller);
}

}  // namespace morvane::db
