#include "app/run_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <exception>
#include <mutex>
#include <map>
#include <cstdint>
#include <thread>
#include <utility>

#include "utils/async/panic.hpp"

namespace morvane::app {

namespace {

thread_local bool on_run_thread = false;

// How long a thread waits for the next run before it ends.
constexpr std::chrono::seconds kIdleThreadLife{30};

struct QueuedRun {
  std::string conversation;
  std::uint64_t turn = 0;  // its place among the conversation's runs
  std::move_only_function<void()> body;
};

// A conversation's runs take turns in the order they were started.
struct Turns {
  std::uint64_t issued = 0;
  std::uint64_t served = 0;
};

}  // namespace

struct RunThreads::State {
  std::mutex mutex;
  std::condition_variable changed;  // a run ended, or closing
  std::condition_variable work;     // a run was queued, or closing
  bool closing = false;
  std::size_t running = 0;          // runs started and not yet ended
  std::size_t threads = 0;          // threads alive
  std::size_t idle = 0;             // threads waiting for a run
  std::deque<QueuedRun> queue;      // never longer than `idle`
  std::map<std::string, Turns> turns;  // conversations with a run started and not ended
};

namespace {

void run_one(RunThreads::State& state, QueuedRun run) {
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.turns[run.conversation].served == run.turn; });
  }
  try {
    run.body();
  } catch (const std::exception& failure) {
    async::report_panic("chat run thread", failure.what());
  } catch (...) {
    async::report_panic("chat run thread", "unknown exception");
  }
  run.body = nullptr;  // may drop the last handle of the owner: before the count ends
  std::lock_guard lock(state.mutex);
  auto turns = state.turns.find(run.conversation);
  if (++turns->second.served == turns->second.issued) state.turns.erase(turns);
  --state.running;
  // Idle in the same step as the run ends, so that a run started once this
  // one is seen to end takes this thread instead of a new one.
  ++state.idle;
  state.changed.notify_all();
}

// Detached: the state outlives the owner for as long as a thread needs it,
// and close() waits for every run to end.
void run_thread(std::shared_ptr<RunThreads::State> state) {
  on_run_thread = true;
  // Else it keeps the name of the pool thread that started it.
  pthread_setname_np(pthread_self(), "morvane-run");
  for (;;) {
    std::optional<QueuedRun> next;
    {
      std::unique_lock lock(state->mutex);
      state->work.wait_for(lock, kIdleThreadLife, [&] { return state->closing || !state->queue.empty(); });
      --state->idle;
      if (state->queue.empty()) {
        --state->threads;
        state->changed.notify_all();
        return;
      }
      next.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
    }
    run_one(*state, std::move(*next));
  }
}

}  // namespace

RunThreads::RunThreads() : state_(std::make_shared<State>()) {}

RunThreads::~RunThreads() {
  if (!on_run_thread) {
    close();
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
}

bool RunThreads::start(std::string conversation, std::move_only_function<void()> body) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return false;
  ++state_->running;
  const std::uint64_t turn = state_->turns[conversation].issued++;
  state_->queue.push_back(QueuedRun{std::move(conversation), turn, std::move(body)});
  // Each queued run has an idle thread of its own to take it.
  if (state_->queue.size() > state_->idle) {
    std::thread(run_thread, state_).detach();
    ++state_->threads;
    ++state_->idle;
  }
  state_->work.notify_one();
  return true;
}

bool RunThreads::close_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void RunThreads::close() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->running == 0; });
}

std::size_t RunThreads::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t RunThreads::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace morvane::app
