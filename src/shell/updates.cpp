/*
 * Guards the update token and the last status with two separate mutexes, so reading the status
 * does not wait for work on the token. Each lock has its own poison flag, set when an exception
 * escapes while it is held and not cleared again.
 */
#include "shell/updates.hpp"

namespace morvane::shell {

std::expected<void, std::string> Updates::with_lock(
    const std::function<void(std::optional<async::CancellationToken>&)>& body) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
  try {
    body(token_);
  } catch (...) {
    poisoned_ = true;
    // Rethrowing lets the failing caller see its own exception; later callers get the poisoned
    // lock's text.
    throw;
  }
  return {};
}

std::expected<async::CancellationToken, std::string> Updates::begin_operation() {
  async::CancellationToken fresh;
  // The slot and the caller each get a copy of the new token.
  auto locked = with_lock([&](std::optional<async::CancellationToken>& slot) { slot = fresh; });
  if (!locked) return std::unexpected(locked.error());
  return fresh;
}

std::expected<void, std::string> Updates::end_operation() {
  return with_lock([](std::optional<async::CancellationToken>& slot) { slot.reset(); });
}

std::expected<std::optional<updates::DesktopUpdateStatus>, std::string> Updates::last_status() {
  std::lock_guard lock(status_mutex_);
  if (status_poisoned_) return std::unexpected(std::string(kPoisonedLock));
  return status_;
}

void Updates::store_status(const updates::DesktopUpdateStatus& status) {
  std::lock_guard lock(status_mutex_);
  // Dropped silently, since this method has no result to carry the error; last_status reports it.
  if (status_poisoned_) return;
  try {
    status_ = status;
  } catch (...) {
    status_poisoned_ = true;
    throw;
  }
}

std::expected<void, std::string> cancel_update_download(Updates& updates) {
  return updates.with_lock([](std::optional<async::CancellationToken>& token) {
    if (token) token->cancel();
  });
}

}  // namespace morvane::shell
