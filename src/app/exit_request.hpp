#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

namespace morvane::app {

// The program's own request to end, taken like an end signal: the shell
// stops taking calls and ends its loop, the orderly shutdown follows and the
// process exits with the code asked for (the first request's).
class ExitRequest {
 public:
  // `wake` tells the running shell; it may be called from any thread.
  explicit ExitRequest(std::function<void()> wake) : wake_(std::move(wake)) {}

  void request(int code) {
    int none = kNone;
    code_.compare_exchange_strong(none, code);
    if (wake_) wake_();
  }

  std::optional<int> code() const {
    const int code = code_.load();
    return code == kNone ? std::nullopt : std::optional<int>(code);
  }

 private:
  static constexpr int kNone = -1;
  std::function<void()> wake_;
  std::atomic<int> code_{kNone};
};

}  // namespace morvane::app
