/*
 * Keeps a mutex-guarded map from attempt id to cancellation token, held through a shared pointer
 * by registries and registrations alike, so a registration can remove its entry even after the
 * registry object is gone. Tokens are copied or moved out under the lock and cancelled after it is
 * released. Registering and starting a restart take the same mutex, so whichever comes first makes
 * the other fail.
 */
#include "app/execution_registry.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace morvane::app {

struct ExecutionRegistry::Shared {
  std::mutex mutex;
  std::map<std::string, async::CancellationToken, std::less<>> table;
  // Atomic because clear_update_restart writes it without taking the mutex.
  std::atomic<bool> restarting{false};
};

ExecutionRegistry::ExecutionRegistry() : shared_(std::make_shared<Shared>()) {}

std::expected<ExecutionRegistration, std::string> ExecutionRegistry::register_execution(std::string attempt_id) const {
  async::CancellationToken token;
  std::optional<async::CancellationToken> replaced;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->restarting.load()) {
      return std::unexpected(std::string("An application update is starting. Please retry after restart."));
    }
    // For a known id try_emplace changes nothing, so the old token can still be moved out:
    // registering "a" twice leaves one entry with the second token, and the first is cancelled
    // below.
    auto [it, inserted] = shared_->table.try_emplace(attempt_id, token);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = token;
    }
  }
  // Outside the lock: cancellation callbacks may call back into the registry.
  if (replaced) replaced->cancel();
  return ExecutionRegistration(std::move(attempt_id), *this, std::move(token));
}

std::expected<async::CancellationToken, std::string> ExecutionRegistry::execution_token(
    const std::string& attempt_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->table.find(attempt_id);
  if (it == shared_->table.end()) {
    return std::unexpected(fmt::format("Execution attempt '{}' is not registered.", attempt_id));
  }
  return it->second;
}

std::size_t ExecutionRegistry::cancel_all() const {
  std::vector<async::CancellationToken> tokens;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, token] : shared_->table) tokens.push_back(token);
  }
  // Outside the lock, as above.
  for (const auto& token : tokens) token.cancel();
  // Counts runs cancelled earlier too, as their entries stay until released.
  return tokens.size();
}

std::expected<bool, std::string> ExecutionRegistry::cancel_execution(const std::string& attempt_id) const {
  std::optional<async::CancellationToken> token;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->table.find(attempt_id);
    if (it == shared_->table.end()) return false;
    // The copy stays usable if the run releases its entry once the lock is gone.
    token = it->second;
  }
  token->cancel();
  return true;
}

std::expected<void, std::string> ExecutionRegistry::begin_update_restart() const {
  std::lock_guard lock(shared_->mutex);
  // A cancelled run still blocks the restart until its registration is dropped.
  if (!shared_->table.empty()) {
    return std::unexpected(std::string("Finish or stop active agent runs before restarting to update."));
  }
  shared_->restarting.store(true);
  return {};
}

void ExecutionRegistry::clear_update_restart() const { shared_->restarting.store(false); }

ExecutionRegistration::ExecutionRegistration(std::string attempt_id, ExecutionRegistry registry,
                                             async::CancellationToken token)
    : attempt_id_(std::move(attempt_id)), shared_(std::move(registry.shared_)), token_(std::move(token)) {}

ExecutionRegistration& ExecutionRegistration::operator=(ExecutionRegistration&& other) noexcept {
  if (this != &other) {
    // Must come first: release() finds the entry through the old id, table and token, which the
    // moves below overwrite.
    release();
    attempt_id_ = std::move(other.attempt_id_);
    shared_ = std::move(other.shared_);
    token_ = std::move(other.token_);
  }
  return *this;
}

ExecutionRegistration::~ExecutionRegistration() { release(); }

void ExecutionRegistration::release() noexcept {
  // Emptying the member makes a second call, or one on a moved-from registration, return early.
  // The local pointer is destroyed after the lock, so the mutex outlives its unlocking.
  auto shared = std::move(shared_);
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  auto it = shared->table.find(attempt_id_);
  // Only this registration's own token: a later registration of the same id
  // stays in place.
  if (it != shared->table.end() && it->second == token_) shared->table.erase(it);
}

}  // namespace morvane::app
