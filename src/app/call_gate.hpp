#pragma once

#include <cstdint>
#include <mutex>

#include "app/invocation.hpp"

namespace morvane::app {

// The one answer of an accepted call and whether its body has started. The
// command answers from its task; a shell that stops may withdraw the call
// from its own thread as long as the body has not started, and the body then
// never runs. Whichever answer comes first is the call's only one.
class CallGate {
 public:
  CallGate(Responder responder, std::uint64_t task_id) : responder_(std::move(responder)), task_id_(task_id) {}
  // A call dropped unanswered (its task destroyed by the run time's stop) is
  // answered "task {} was cancelled".
  ~CallGate();
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  std::uint64_t task_id() const noexcept { return task_id_; }

  // Called right before the body runs: false when the call was withdrawn
  // (and answered); the body must not run then.
  bool begin() noexcept;

  // Answers a call whose body has not started "task {} was cancelled"; false
  // (nothing done) once it has started or been answered.
  bool withdraw() noexcept;

  // Answers the call unless it was answered already.
  void answer(Answer answer) noexcept;

 private:
  enum class Phase { waiting, started, withdrawn };

  std::mutex mutex_;
  Responder responder_;
  std::uint64_t task_id_;
  Phase phase_ = Phase::waiting;
  bool answered_ = false;
};

}  // namespace morvane::app
