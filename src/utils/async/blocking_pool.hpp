#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::async {

// A fixed set of threads for work that blocks (storage, blocking HTTP, file
// jobs). Jobs run in submission order as threads free up.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::string name = "morvane-blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false (the job is dropped unrun) once the pool is stopping.
  // An exception escaping a job is reported and the thread carries on.
  bool post(std::move_only_function<void()> job);

  // Refuses new jobs, runs the queued ones to the end and joins the threads.
  // Idempotent; must not be called from a pool thread.
  void stop();

  std::size_t thread_count() const noexcept { return threads_.size(); }
  // True on one of this pool's threads.
  bool on_pool_thread() const noexcept;

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
};

}  // namespace morvane::async
