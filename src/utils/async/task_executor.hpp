#pragma once

#include <typeinfo>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "utils/async/cancellation_token.hpp"

namespace morvane::async {

// The executor a TaskSet runs each coroutine task on. Once the task's abort
// token is cancelled, nothing more of the task runs: every resumption handed
// to this executor is dropped, which destroys the coroutine frames (and runs
// their destructors) on an io thread. The waits of this folder's primitives
// watch the abort token, so an aborted task is dropped at once even while it
// waits; a raw Asio operation drops it when it completes.
class TaskExecutor {
 public:
  TaskExecutor(boost::asio::io_context::executor_type inner, CancellationToken abort) noexcept
      : inner_(std::move(inner)), abort_(std::move(abort)) {}

  const CancellationToken& abort_token() const noexcept { return abort_; }
  const boost::asio::io_context::executor_type& inner() const noexcept { return inner_; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return inner_.context();
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  TaskExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    boost::asio::post(inner_, [abort = abort_, f = std::move(f)]() mutable {
      if (abort.is_cancelled()) return;
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.abort_ == b.abort_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::io_context::executor_type inner_;
  CancellationToken abort_;
};

// The abort token of the task running on `executor`, if it is a task.
inline const CancellationToken* task_abort_token(boost::asio::any_io_executor& executor) noexcept {
  // Boost 1.74's target() does not check the type itself.
  if (executor.target_type() != typeid(TaskExecutor)) return nullptr;
  return &executor.target<TaskExecutor>()->abort_token();
}

}  // namespace morvane::async
