#include "utils/async/blocking_pool.hpp"

#include <algorithm>
#include <pthread.h>

#include "utils/async/panic.hpp"
#include "utils/async/spin_wait.hpp"

namespace morvane::async {

namespace {

thread_local const BlockingPool* t_current_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::string name, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), name_(name.substr(0, 15)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::post(Job job) {
  std::vector<std::thread> exited;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    push_locked(std::move(job));
    const std::size_t queued = queued_.load(std::memory_order_relaxed);
    // A polling thread looks again before it sleeps, under the lock, so a
    // job it is counted for is never left behind.
    const std::size_t polling = polling_.load(std::memory_order_seq_cst);
    wake = sleeping_ > 0 && queued > polling;
    // Threads that ended count no more against the limit.
    exited = take_exited_locked();
    // Every waiting thread may already be promised to an earlier job.
    if (queued > sleeping_ + polling && threads_.size() < max_threads_) start_thread_locked();
  }
  if (wake) changed_.notify_one();
  for (auto& thread : exited) thread.join();
  return true;
}

void BlockingPool::push_locked(Job job) {
  const std::size_t queued = queued_.load(std::memory_order_relaxed);
  if (queued == ring_.size()) {
    std::vector<Job> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < queued; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + queued) % ring_.size()] = std::move(job);
  queued_.store(queued + 1, std::memory_order_seq_cst);
}

BlockingPool::Job BlockingPool::pop_locked() {
  Job job = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return job;
}

void BlockingPool::start_thread_locked() {
  std::thread thread([this] { run_guarded([this] { worker(); }); });
  pthread_setname_np(thread.native_handle(), name_.c_str());
  const auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

std::vector<std::thread> BlockingPool::take_exited_locked() {
  std::vector<std::thread> taken;
  for (const auto& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    taken.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
  return taken;
}

void BlockingPool::worker() {
  t_current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.load(std::memory_order_relaxed) == 0) {
      if (stopping_.load(std::memory_order_relaxed)) return;
      ++sleeping_;
      const bool woken = changed_.wait_for(lock, keep_alive_, [this] {
        return stopping_.load(std::memory_order_relaxed) || queued_.load(std::memory_order_relaxed) > 0;
      });
      --sleeping_;
      if (queued_.load(std::memory_order_relaxed) == 0) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (!woken) {
          // Idle for the whole keep-alive: this thread ends; the next post or
          // the stop joins it.
          exited_.push_back(std::this_thread::get_id());
          return;
        }
        continue;
      }
    }
    auto job = pop_locked();
    lock.unlock();
    run_guarded(job);
    // The job's captures go before the next wait, not when the slot is reused.
    job = nullptr;
    // Yielding from the first poll: the next job may well come from a thread
    // that shares this core, and a busy spell would only keep it from
    // running.
    polling_.fetch_add(1, std::memory_order_seq_cst);
    spin_until(
        [this] {
          return queued_.load(std::memory_order_seq_cst) > 0 || stopping_.load(std::memory_order_relaxed);
        },
        kHandOffSpin, [](std::chrono::nanoseconds) { return false; }, std::chrono::nanoseconds::zero());
    polling_.fetch_sub(1, std::memory_order_seq_cst);
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::lock_guard join_lock(join_mutex_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  changed_.notify_all();
  // Threads still running finish the queue; only they can, so wait for each
  // before taking the map (none is added once stopping).
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
      threads_.clear();
      exited_.clear();
    }
    if (threads.empty()) return;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - exited_.size();
}

bool BlockingPool::on_pool_thread() const noexcept { return t_current_pool == this; }

}  // namespace morvane::async
