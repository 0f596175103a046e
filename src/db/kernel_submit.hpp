#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "db/connection.hpp"
#include "db/database_kernel.hpp"
#include "db/db_error.hpp"
#include "db/detail/kernel_job.hpp"

namespace morvane::db {

// A closure takes the open transaction and returns std::expected<T, std::string>.
template <class F>
using closure_value_t = typename std::invoke_result_t<std::decay_t<F>&&, Transaction&>::value_type;

template <class F>
using submit_result_t = std::expected<detail::stored_t<closure_value_t<F>>, DbError>;

namespace detail {

template <class F>
submit_result_t<F> submit_blocking(DatabaseKernel& kernel, DbAccess access, OperationContext context, F&& closure,
                                   CallerLocation caller) {
  using T = closure_value_t<F>;
  if (auto refused = kernel.check_reentry(context, caller)) return std::unexpected(std::move(*refused));
  if (auto refused = kernel.ensure_running(context, caller)) return std::unexpected(std::move(*refused));
  // The job stays in this frame until the worker releases it.
  StackJob<T, F> job(kernel.job_header(access, std::move(context), caller), closure);
  const bool ran_here = access == DbAccess::Read ? kernel.run_read_here(job) : kernel.run_write_here(job);
  if (!ran_here) {
    if (auto admitted = kernel.admit(JobPtr(&job)); !admitted) {
      job.wait();
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (auto reply = job.wait()) return std::move(*reply);
  return std::unexpected(kernel.worker_stopped_error(access, job.header().context, caller));
}

template <class R>
boost::asio::awaitable<R> ready_awaitable(R result) {
  co_return result;
}

// Releases the admission-gate lease however the coroutine leaves.
class GateLease {
 public:
  explicit GateLease(DatabaseKernel& kernel) : kernel_(&kernel) {}
  GateLease(const GateLease&) = delete;
  GateLease& operator=(const GateLease&) = delete;
  ~GateLease() { release(); }
  void release() noexcept {
    if (kernel_ != nullptr) std::exchange(kernel_, nullptr)->leave_gate();
  }

 private:
  DatabaseKernel* kernel_;
};

template <class F>
boost::asio::awaitable<submit_result_t<F>> submit_async_body(std::shared_ptr<DatabaseKernel> kernel, DbAccess access,
                                                            OperationContext context, std::decay_t<F> closure,
                                                            CallerLocation caller) {
  using T = closure_value_t<F>;
  using Stored = stored_t<T>;
  if (auto refused = kernel->enter_gate(context, caller)) co_return std::unexpected(std::move(*refused));
  GateLease lease(*kernel);
  auto slot = std::make_shared<ReplySlot<Stored>>();
  ReplyReceiver<Stored> receiver(slot);
  JobPtr job(new ClosureJob<T, std::decay_t<F>>(kernel->job_header(access, context, caller), std::move(closure), slot));
  auto admitted = co_await kernel->admit_async(std::move(job), context);
  lease.release();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto reply = co_await receiver.slot().async_wait();
  if (reply) co_return std::move(*reply);
  co_return std::unexpected(kernel->worker_stopped_error(access, context, caller));
}

template <class F>
boost::asio::awaitable<submit_result_t<F>> submit_async(std::shared_ptr<DatabaseKernel> kernel, DbAccess access,
                                                       OperationContext context, F&& closure, CallerLocation caller) {
  // The reentry check runs on the calling thread before anything is awaited.
  if (auto refused = kernel->check_reentry(context, caller)) {
    return ready_awaitable<submit_result_t<F>>(std::unexpected(std::move(*refused)));
  }
  return submit_async_body<F>(std::move(kernel), access, std::move(context), std::forward<F>(closure),
                              std::move(caller));
}

}  // namespace detail

// Runs the closure as one read transaction on a reader connection, on this
// thread when one is idle, else on a reader thread; blocks.
template <class F>
submit_result_t<F> submit_read(DatabaseKernel& kernel, OperationContext context, F&& closure, CallerLocation caller) {
  return detail::submit_blocking(kernel, DbAccess::Read, std::move(context), std::forward<F>(closure),
                                 std::move(caller));
}

// Runs the closure as one write transaction on the writer connection: on this
// thread when nothing is queued for it and it is idle, else on the writer
// thread, which groups what queued together; blocks.
template <class F>
submit_result_t<F> submit_write(DatabaseKernel& kernel, OperationContext context, F&& closure, CallerLocation caller) {
  return detail::submit_blocking(kernel, DbAccess::Write, std::move(context), std::forward<F>(closure),
                                 std::move(caller));
}

template <class F>
boost::asio::awaitable<submit_result_t<F>> submit_read_async(std::shared_ptr<DatabaseKernel> kernel,
                                                            OperationContext context, F&& closure,
                                                            CallerLocation caller) {
  return detail::submit_async(std::move(kernel), DbAccess::Read, std::move(context), std::forward<F>(closure),
                              std::move(caller));
}

template <class F>
boost::asio::awaitable<submit_result_t<F>> submit_write_async(std::shared_ptr<DatabaseKernel> kernel,
                                                             OperationContext context, F&& closure,
                                                             CallerLocation caller) {
  return detail::submit_async(std::move(kernel), DbAccess::Write, std::move(context), std::forward<F>(closure),
                              std::move(caller));
}

}  // namespace morvane::db
