#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace morvane::app {

// The threads chat runs execute on: a pool of their own, apart from the
// command pool, that gives every run a thread at once (a thread idle since an
// earlier run, else a new one), so commands answer however many runs wait on
// a model (the network permits bound how many talk to it at once). Runs of
// one conversation take turns in the order they were started: a run waits until
// the conversation's previous run has ended and settled its calls.
class RunThreads {
 public:
  RunThreads();
  // Closes; on a run thread (the last holder was a run) it only refuses.
  ~RunThreads();
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  // Starts `body` on a run thread once no other run of `conversation` works;
  // false (the body dropped unrun) once closing.
  bool start(std::string conversation, std::move_only_function<void()> body);

  // Refuses new runs and waits until every run has ended, at most `limit`;
  // true when none works.
  bool close_within(std::chrono::milliseconds limit);
  // Refuses new runs and waits until every run has ended.
  void close();

  std::size_t running() const;
  // Threads alive, idle ones included.
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvane::app
