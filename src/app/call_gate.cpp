/*
 * Settles one accepted call with at most one answer. The phase decides whether the body may run,
 * the answered flag decides whose answer goes out, and both change only under the one mutex. The
 * responder is moved out under that lock but called after it is released.
 */
#include "app/call_gate.hpp"

#include <exception>
#include <source_location>

#include "utils/async/join_error.hpp"
#include "utils/async/panic.hpp"

namespace morvane::app {

namespace {

Answer cancelled_answer(std::uint64_t task_id) {
  return error_answer(async::JoinError{async::JoinError::Kind::cancelled, task_id, {}}.text());
}

}  // namespace

CallGate::~CallGate() { answer(cancelled_answer(task_id_)); }

bool CallGate::begin() noexcept {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::waiting) return phase_ == Phase::started;
  phase_ = Phase::started;
  return true;
}

bool CallGate::withdraw() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::waiting || answered_) return false;
    phase_ = Phase::withdrawn;
  }
  // Called after the scope above ends, because `answer` locks the same non-recursive mutex.
  answer(cancelled_answer(task_id_));
  return true;
}

void CallGate::answer(Answer answer) noexcept {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    responder = std::move(responder_);
  }
  try {
    if (responder) responder(std::move(answer));
  } catch (...) {
    async::report_exception(std::current_exception(), std::source_location::current());
  }
}

}  // namespace morvane::app
