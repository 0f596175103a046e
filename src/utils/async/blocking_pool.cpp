#include "utils/async/blocking_pool.hpp"

#include <algorithm>
#include <pthread.h>

#include "utils/async/panic.hpp"

namespace morvane::async {

BlockingPool::BlockingPool(std::size_t threads, std::string name) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run_guarded([this] { worker(); }); });
    auto thread_name = name.substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
    thread_ids_.push_back(threads_.back().get_id());
  }
}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
  return true;
}

void BlockingPool::worker() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_guarded(job);
  }
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  std::lock_guard join_lock(join_mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool BlockingPool::on_pool_thread() const noexcept {
  return std::find(thread_ids_.begin(), thread_ids_.end(), std::this_thread::get_id()) != thread_ids_.end();
}

}  // namespace morvane::async
