#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "db/db_error.hpp"
#include "db/detail/kernel_job.hpp"
#include "db/kernel.hpp"
#include "db/kernel_stats.hpp"

namespace morvane::db {

inline constexpr std::uint32_t kApplicationId = 0x4D52564E;
inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr unsigned kReaderCount = 8;
inline constexpr std::chrono::milliseconds kAdmissionLimit{5000};
inline constexpr std::chrono::milliseconds kBusyTimeout{15000};

// The full name of the kernel worker running on this thread
// ("morvane-db-reader-3", "morvane-db-writer"), empty elsewhere. The system
// thread name is a shortened form because Linux keeps only 15 characters.
std::string_view kernel_thread_name() noexcept;

class DatabaseKernel {
 public:
  struct State;
  explicit DatabaseKernel(std::unique_ptr<State> state);
  ~DatabaseKernel();
  DatabaseKernel(const DatabaseKernel&) = delete;
  DatabaseKernel& operator=(const DatabaseKernel&) = delete;

  std::uint64_t id() const noexcept;
  const std::filesystem::path& path() const noexcept;
  KernelStats stats() const;

  // The steps of one submit, in the order the submit functions take them.
  std::optional<DbError> check_reentry(const OperationContext& context, const CallerLocation& caller) const;
  std::optional<DbError> ensure_running(const OperationContext& context, const CallerLocation& caller) const;
  detail::JobHeader job_header(DbAccess access, OperationContext context, const CallerLocation& caller) const;
  // Runs a blocking read job on the calling thread with an idle reader
  // connection, when one is idle and no read waits in the queue, and
  // releases it. Whether it ran; if not, the job goes through `admit`.
  bool run_read_here(detail::KernelJob& job);
  // The same for a write, on the writer connection when nothing is queued
  // for it and no other thread uses it.
  bool run_write_here(detail::KernelJob& job);
  // Counts the job as queued and places it, retrying every 1 ms for at most
  // 5000 ms. On failure the job is dropped and the count restored.
  std::expected<void, DbError> admit(detail::JobPtr job);
  // The same without polling, waiting in arrival order. `context` is the
  // job's own, kept by the caller for the errors.
  boost::asio::awaitable<std::expected<void, DbError>> admit_async(detail::JobPtr job, const OperationContext& context);
  // Awaiting submits hold the admission gate from their running check until
  // their job is admitted, so that shutdown cannot slip in between.
  std::optional<DbError> enter_gate(const OperationContext& context, const CallerLocation& caller);
  void leave_gate() noexcept;
  DbError worker_stopped_error(DbAccess access, const OperationContext& context, const CallerLocation& caller) const;

  // Refuses new operations, queues one stop message per worker started
  // behind the pending jobs and joins those threads. A second call does nothing.
  std::expected<void, DbError> shutdown();

 private:
  // The workers start with their first jobs: a reader thread more while
  // queued reads outnumber the free readers, the writer with the first write.
  std::expected<void, DbError> start_worker_for(DbAccess access, std::uint64_t pending,
                                                const OperationContext& context);

  std::unique_ptr<State> state_;
};

}  // namespace morvane::db
