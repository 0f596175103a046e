#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::async {

// Threads for work that blocks (storage, blocking HTTP, file jobs). Jobs run
// in submission order as threads free up. A thread starts only when a job
// finds none idle, up to `max_threads`, and ends after `keep_alive` without
// work, so an idle process holds none. A thread that finished a job polls
// briefly for the next before it sleeps, and a job wakes a sleeping thread
// only when the polling ones cannot take it: a caller posting job after job
// pays no wake-up for each.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads, std::string name = "morvane-blocking",
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false (the job is dropped unrun) once the pool is stopping.
  // An exception escaping a job is reported and the thread carries on.
  bool post(std::move_only_function<void()> job);

  // Refuses new jobs, runs the queued ones to the end and joins the threads.
  // Idempotent; must not be called from a pool thread.
  void stop();

  // Threads running now (busy or idle).
  std::size_t thread_count() const;
  std::size_t max_threads() const noexcept { return max_threads_; }
  // True on one of this pool's threads.
  bool on_pool_thread() const noexcept;

 private:
  using Job = std::move_only_function<void()>;

  void worker();
  void start_thread_locked();
  std::vector<std::thread> take_exited_locked();
  void push_locked(Job job);
  Job pop_locked();

  const std::size_t max_threads_;
  const std::string name_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The queue, a ring that only grows: no allocation per job once warm.
  std::vector<Job> ring_;
  std::size_t head_ = 0;
  // Jobs queued and not taken; read unlocked by polling threads.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  // Threads waiting on `changed_`, and threads polling `queued_`.
  std::size_t sleeping_ = 0;
  std::atomic<std::size_t> polling_{0};
  std::map<std::thread::id, std::thread> threads_;
  // Threads that ended by themselves, to be joined.
  std::vector<std::thread::id> exited_;
  std::mutex join_mutex_;
};

}  // namespace morvane::async
