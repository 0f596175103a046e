#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updates/desktop_update_status.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/semaphore.hpp"

namespace morvane::shell {

// "poisoned lock: another task failed inside"
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The state of the desktop-update commands: the cancellation token of the
// update check or download started last, the status published last, and
// the one permit an update operation holds for its whole run. A task that
// fails while holding a lock poisons it for everyone after.
class Updates {
 public:
  // Runs `body` with the token slot under the lock; an exception escaping
  // `body` poisons the lock and is rethrown.
  std::expected<void, std::string> with_lock(
      const std::function<void(std::optional<async::CancellationToken>&)>& body);

  // A fresh token for a new check or download, replacing the previous one.
  std::expected<async::CancellationToken, std::string> begin_operation();
  // Empties the token slot when the operation ends.
  std::expected<void, std::string> end_operation();

  // The operation permit, taken without waiting; nothing while it is held.
  std::optional<async::SemaphorePermit> try_begin() const { return permit_.try_acquire(); }

  // The last published status (nothing before the first), or the poisoned
  // lock's text.
  std::expected<std::optional<updates::DesktopUpdateStatus>, std::string> last_status();
  // Replaces the last status; a poisoned lock keeps the old one.
  void store_status(const updates::DesktopUpdateStatus& status);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<async::CancellationToken> token_;
  std::mutex status_mutex_;
  bool status_poisoned_ = false;
  std::optional<updates::DesktopUpdateStatus> status_;
  async::Semaphore permit_{1};
};

// Cancels the held token, if any (it stays in place); holds the lock only
// for this. Fails only when the lock is poisoned.
std::expected<void, std::string> cancel_update_download(Updates& updates);

}  // namespace morvane::shell
