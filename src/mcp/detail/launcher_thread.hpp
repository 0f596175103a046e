/*
 * Runs callables one at a time, in queue order, on a dedicated thread while each caller blocks for
 * its result. run queues a job and wakes loop, which executes it with the mutex released so that
 * others can queue meanwhile.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace morvane::mcp::detail {

// Servers are forked from this one long-lived thread: the parent-death
// signal follows the thread that forked, and pool threads end when idle.
class LauncherThread {
 public:
  LauncherThread() : thread_([this] { loop(); }) {}
  LauncherThread(const LauncherThread&) = delete;
  LauncherThread& operator=(const LauncherThread&) = delete;
  ~LauncherThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  template <class F>
  auto run(F body) -> decltype(body()) {
    std::packaged_task<decltype(body())()> task(std::move(body));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs a copyable target and packaged_task is move-only, hence the reference.
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    // An exception thrown by body is rethrown here. A job must not call run itself: it would wait
    // for the very thread it occupies.
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Waking with an empty queue means stopping_ is set, so jobs already queued still run before
      // the thread ends.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last because loop starts during construction and uses the members above.
  std::thread thread_;
};

}  // namespace morvane::mcp::detail
