#pragma once

#include <string_view>

namespace morvane::async {

// Marks the current thread as an io_context thread while the scope lives.
// Blocking calls (storage facade, blocking HTTP) must never run on one.
class IoThreadScope {
 public:
  IoThreadScope() noexcept;
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  bool previous_;
};

bool on_io_thread() noexcept;

// Called at the top of every blocking entry point. In debug and test builds a
// call from an io_context thread logs a quality line and aborts, so the
// mistake cannot go unnoticed; release builds let it through.
void assert_not_io_thread(std::string_view what) noexcept;

}  // namespace morvane::async
