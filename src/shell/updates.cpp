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
    throw;
  }
  return {};
}

std::expected<async::CancellationToken, std::string> Updates::begin_operation() {
  async::CancellationToken fresh;
  auto locked = with_lock([&](std::optional<async::CancellationToken>& slot) { slot = fresh; });
  if (!locked) return std::unexpected(locked.error());
  return fresh;
}

std::expected<void, std::string> cancel_update_download(Updates& updates) {
  return updates.with_lock([](std::optional<async::CancellationToken>& token) {
    if (token) token->cancel();
  });
}

}  // namespace morvane::shell
