#include "utils/async/runtime.hpp"

#include <algorithm>
#include <pthread.h>

#include "utils/async/io_thread.hpp"

namespace morvane::async {

namespace {

boost::asio::awaitable<void> guarded(std::move_only_function<boost::asio::awaitable<void>()> body,
                                     std::source_location where) {
  // A detached coroutine has no one to hand its join error to; the report is all.
  auto caught = detail::await_caught<void>(std::move(body), 0, where);
  (void)co_await std::move(caught);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(std::max<std::size_t>(options.io_threads, 1))),
      work_(boost::asio::make_work_guard(io_)),
      pool_(options.blocking_threads) {
  const auto count = std::max<std::size_t>(options.io_threads, 1);
  io_threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    io_threads_.emplace_back([this] {
      run_guarded([this] {
        IoThreadScope io_thread;
        for (;;) {
          // A handler that throws is reported and the thread keeps serving.
          if (run_guarded([this] { io_.run(); })) return;
        }
      });
    });
    pthread_setname_np(io_threads_.back().native_handle(), "morvane-io");
  }
}

Runtime::~Runtime() {
  stop();
  // A caller blocked in block_on may still be inside co_spawn.
  std::unique_lock spawning(spawn_mutex_);
}

void Runtime::spawn(std::move_only_function<boost::asio::awaitable<void>()> body, std::source_location where) {
  boost::asio::co_spawn(io_, guarded(std::move(body), where), boost::asio::detached);
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  pool_.stop();
  work_.reset();
  io_.stop();
  for (auto& thread : io_threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Runtime::assert_not_io_thread_for_block_on() noexcept { assert_not_io_thread("Runtime::block_on"); }

}  // namespace morvane::async
