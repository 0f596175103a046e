#include "app/run_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "utils/async/panic.hpp"

namespace morvane::app {

namespace {
thread_local bool on_run_thread = false;
}

struct RunThreads::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  std::size_t running = 0;          // threads started and not yet ended
  std::set<std::string> busy;       // conversations with a run working
};

RunThreads::RunThreads() : state_(std::make_shared<State>()) {}

RunThreads::~RunThreads() {
  if (!on_run_thread) {
    close();
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
}

bool RunThreads::start(std::string conversation, std::move_only_function<void()> body) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return false;
    ++state_->running;
  }
  // Detached: the state outlives the owner for as long as a thread needs it,
  // and close() waits for every thread's body to end.
  std::thread([state = state_, conversation = std::move(conversation), body = std::move(body)]() mutable {
    on_run_thread = true;
    // Else it keeps the name of the pool thread that started it.
    pthread_setname_np(pthread_self(), "morvane-run");
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->busy.contains(conversation); });
      state->busy.insert(conversation);
    }
    try {
      body();
    } catch (const std::exception& failure) {
      async::report_panic("chat run thread", failure.what());
    } catch (...) {
      async::report_panic("chat run thread", "unknown exception");
    }
    body = nullptr;  // may drop the last handle of the owner: before the count ends
    std::lock_guard lock(state->mutex);
    state->busy.erase(conversation);
    --state->running;
    state->changed.notify_all();
  }).detach();
  return true;
}

bool RunThreads::close_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void RunThreads::close() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->changed.wait(lock, [&] { return state_->running == 0; });
}

std::size_t RunThreads::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace morvane::app
