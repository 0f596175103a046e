#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/async/cancellation_token.hpp"

namespace morvane::shell {

// "poisoned lock: another task failed inside"
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The state of the desktop-update commands: the cancellation token of the
// update check or download started last. A task that fails while holding
// the lock poisons it for everyone after.
class Updates {
 public:
  // Runs `body` with the token slot under the lock; an exception escaping
  // `body` poisons the lock and is rethrown.
  std::expected<void, std::string> with_lock(
      const std::function<void(std::optional<async::CancellationToken>&)>& body);

  // A fresh token for a new check or download, replacing the previous one.
  std::expected<async::CancellationToken, std::string> begin_operation();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<async::CancellationToken> token_;
};

// Cancels the held token, if any (it stays in place); holds the lock only
// for this. Fails only when the lock is poisoned.
std::expected<void, std::string> cancel_update_download(Updates& updates);

}  // namespace morvane::shell
