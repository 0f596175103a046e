/*
 * Keeps the current provider behind a mutex; pick copies the pointer under the lock and shows the
 * dialog after releasing it, so install need not wait for an open dialog.
 */
#include "shell/dialog_provider.hpp"

namespace morvane::shell {

void DialogSlot::install(std::shared_ptr<DialogProvider> provider) {
  std::lock_guard lock(mutex_);
  provider_ = std::move(provider);
}

std::vector<std::string> DialogSlot::pick(const DialogRequest& request) const {
  std::shared_ptr<DialogProvider> provider;
  {
    std::lock_guard lock(mutex_);
    provider = provider_;
  }
  if (!provider) return {};
  return provider->pick(request);
}

}  // namespace morvane::shell
