#include "utils/async/blocking_pool.hpp"

#include <algorithm>
#include <pthread.h>

#include "utils/async/panic.hpp"

namespace morvane::async {

namespace {

thread_local const BlockingPool* t_current_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::string name, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), name_(name.substr(0, 15)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::post(std::move_only_function<void()> job) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Threads that ended count no more against the limit.
    exited = take_exited_locked();
    // Every idle thread may already be promised to an earlier job.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) start_thread_locked();
  }
  changed_.notify_one();
  for (auto& thread : exited) thread.join();
  return true;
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
    ++idle_;
    const bool woken =
        changed_.wait_for(lock, keep_alive_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      if (stopping_) return;
      if (!woken) {
        // Idle for the whole keep-alive: this thread ends; the next post or
        // the stop joins it.
        exited_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job);
    // The job's captures go before the next wait, not when the slot is reused.
    job = nullptr;
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::lock_guard join_lock(join_mutex_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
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
