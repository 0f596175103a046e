#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/detail/hand_off.hpp"
#include "db/detail/kernel_counters.hpp"

namespace morvane::db::detail {

// What a closure's value is carried as; a closure without a value yields monostate.
template <class T>
using stored_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One-shot reply from a worker to an awaiting submitter. Empty when the job
// was dropped unrun or the worker failed outside the closure.
template <class T>
class ReplySlot {
 public:
  using Result = std::expected<T, DbError>;

  void send(Result result) {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    value_.emplace(std::move(result));
    finish(lock);
  }

  void close_sender() {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    finish(lock);
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::optional<Result> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return finished_; });
    return std::move(value_);
  }

  boost::asio::awaitable<std::optional<Result>> async_wait() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto work = boost::asio::make_work_guard(executor);
          // The worker thread must not touch the caller's executor after the
          // post: the caller may resume and tear its loop down at once. So
          // the work guard travels with the handler and ends on that loop.
          std::move_only_function<void()> complete = [handler = std::move(handler), work = std::move(work)]() mutable {
            auto target = boost::asio::get_associated_executor(handler);
            boost::asio::post(target, [handler = std::move(handler), work = std::move(work)]() mutable {
              work.reset();
              std::move(handler)();
            });
          };
          std::unique_lock lock(mutex_);
          if (finished_) {
            lock.unlock();
            complete();
            return;
          }
          waiter_ = std::move(complete);
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return std::move(value_);
  }

 private:
  void finish(std::unique_lock<std::mutex>& lock) {
    finished_ = true;
    auto waiter = std::move(waiter_);
    lock.unlock();
    ready_.notify_all();
    if (waiter) waiter();
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool finished_ = false;
  bool receiver_gone_ = false;
  std::optional<Result> value_;
  std::move_only_function<void()> waiter_;
};

// The submitter's end: going away tells the worker nobody waits any more.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (slot_) slot_->drop_receiver();
  }
  ReplySlot<T>& slot() { return *slot_; }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

struct JobHeader {
  DbAccess access = DbAccess::Read;
  OperationContext context;
  CallerLocation caller;
  Clock::time_point enqueued;
  // Kept alive by the kernel and its workers for as long as jobs run.
  KernelCounters* counters = nullptr;
  std::uint64_t kernel_id = 0;
};

// One storage operation on its way through a queue. The worker drives it
// through `run_job` and then releases it; the typed part holds the closure
// and the reply.
class KernelJob {
 public:
  explicit KernelJob(JobHeader header) : header_(std::move(header)) {}
  KernelJob(const KernelJob&) = delete;
  KernelJob& operator=(const KernelJob&) = delete;

  JobHeader& header() noexcept { return header_; }

  // A worker took the job from the queue.
  virtual void taken() noexcept {}
  virtual bool caller_gone() const = 0;
  // Runs the closure once. nullopt: it produced a value, kept for the reply.
  // Otherwise its own error text. Exceptions leave unchanged.
  virtual std::optional<std::string> call(Transaction& transaction) = 0;
  virtual void discard_value() = 0;
  virtual void reply_value() = 0;
  virtual void reply_error(DbError error) = 0;
  // The worker is done with the job (run, skipped or dropped unrun); the
  // job must not be touched afterwards.
  virtual void release() noexcept = 0;

 protected:
  ~KernelJob() = default;

 private:
  JobHeader header_;
};

struct ReleaseJob {
  void operator()(KernelJob* job) const noexcept { job->release(); }
};

// A queue message: a job, or null for the stop message.
using JobPtr = std::unique_ptr<KernelJob, ReleaseJob>;

// The job of a blocking submit. It lives in the submitter's frame, which
// waits until the worker releases it, so the closure runs in place and the
// hand-off allocates nothing.
template <class T, class F>
class StackJob final : public KernelJob {
 public:
  using Stored = stored_t<T>;
  using Result = std::expected<Stored, DbError>;

  StackJob(JobHeader header, std::remove_reference_t<F>& closure) : KernelJob(std::move(header)), closure_(closure) {}
  ~StackJob() = default;

  void taken() noexcept override { done_.mark_taken(); }
  bool caller_gone() const override { return false; }

  std::optional<std::string> call(Transaction& transaction) override {
    std::expected<T, std::string> result = std::invoke(std::move(closure_), transaction);
    if (!result) return std::move(result.error());
    if constexpr (std::is_void_v<T>) {
      result_.emplace(std::in_place);
    } else {
      result_.emplace(std::in_place, std::move(*result));
    }
    return std::nullopt;
  }

  void discard_value() override { result_.reset(); }
  void reply_value() override {}
  void reply_error(DbError error) override { result_.emplace(std::unexpect, std::move(error)); }
  void release() noexcept override { done_.post(); }

  // Blocks until the worker released the job; empty when it never replied.
  std::optional<Result> wait() {
    done_.wait();
    return std::move(result_);
  }

 private:
  std::remove_reference_t<F>& closure_;
  std::optional<Result> result_;
  JobSignal done_;
};

// The job of an awaiting submit, which may stop waiting at any time: it owns
// its closure and reaches the submitter through a shared reply slot.
template <class T, class F>
class ClosureJob final : public KernelJob {
 public:
  using Stored = stored_t<T>;

  ClosureJob(JobHeader header, F closure, std::shared_ptr<ReplySlot<Stored>> slot)
      : KernelJob(std::move(header)), closure_(std::move(closure)), slot_(std::move(slot)) {}
  ~ClosureJob() { slot_->close_sender(); }

  bool caller_gone() const override { return slot_->receiver_gone(); }

  std::optional<std::string> call(Transaction& transaction) override {
    std::expected<T, std::string> result = std::invoke(std::move(closure_), transaction);
    if (!result) return std::move(result.error());
    if constexpr (std::is_void_v<T>) {
      value_.emplace();
    } else {
      value_.emplace(std::move(*result));
    }
    return std::nullopt;
  }

  void discard_value() override { value_.reset(); }
  void reply_value() override {
    if (value_) slot_->send(std::move(*value_));
    value_.reset();
  }
  void reply_error(DbError error) override { slot_->send(std::unexpected(std::move(error))); }
  void release() noexcept override { delete this; }

 private:
  F closure_;
  std::shared_ptr<ReplySlot<Stored>> slot_;
  std::optional<Stored> value_;
};

// A deferred write commits without its own flush; the writer's synced
// writes at FULL. SQLite takes the level only outside a transaction, so it is
// set before each write's BEGIN and stays until a write asks for the other.
std::expected<void, SqliteError> set_commit_level(Connection& connection, Durability durability);

void rollback_if_open(Connection& connection);
// Runs the closure in the open transaction; its failure, if any, leaves the
// closure's changes for the caller to undo.
std::optional<DbError> call_closure(KernelJob& job, Connection& connection);

// A worker took the job from its queue: the queue's bookkeeping. False when
// nobody waits for the job any more, which is then not run.
bool take_job(KernelJob& job, std::size_t reader_slot);
// The one path of a job on its worker: one transaction, bookkeeping, reply.
// A read is counted in the slot of the reader running it.
void run_job(JobPtr job, Connection& connection, std::size_t reader_slot = 0);
// The bookkeeping of run_job for a job whose connection could not be
// opened; the job is answered with that error.
void run_job_unopened(JobPtr job, DbError error);
// The same from the start of the transaction, for a job that was never
// queued or whose queue bookkeeping is done; the job is not released.
void run_taken_job(KernelJob& job, Connection& connection, std::size_t reader_slot);

// Per-thread record of the kernel operations running on this thread.
struct ActiveOperation {
  CallerLocation caller;
  std::string_view op_key;
  std::uint64_t kernel_id = 0;
  std::uint64_t sequence = 0;
  DbAccess access = DbAccess::Read;
};

std::optional<ActiveOperation> find_active_operation(std::uint64_t kernel_id);
std::expected<std::pair<std::uint64_t, std::uint64_t>, DbError> push_active_operation(
    std::uint64_t kernel_id, DbAccess access, const OperationContext& context, const CallerLocation& caller);
void pop_active_operation() noexcept;
DbError reentrant_lease_error(const OperationContext& context, const CallerLocation& caller,
                              const ActiveOperation& active);

}  // namespace morvane::db::detail
