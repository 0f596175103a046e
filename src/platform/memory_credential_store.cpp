/*
 * Keeps credentials in a map behind one mutex and can make chosen kinds of call fail on demand.
 * The read, write and remove calls check the entry name, take the lock, count the call and look
 * for a planned failure before they touch the map. The other entry methods go straight to the map,
 * so a test can arrange or inspect entries without disturbing counts or plans.
 */
#include "platform/memory_credential_store.hpp"

#include "utils/utf8.hpp"

namespace morvane::platform {

std::shared_ptr<MemoryCredentialStore> make_memory_credential_store() {
  return std::make_shared<MemoryCredentialStore>();
}

// The caller must hold the mutex. Failing calls are counted too. With a skip of 2, two calls pass
// while it drops to 0, and the third and later ones fail until the plan is cleared.
std::optional<CredentialError> MemoryCredentialStore::take_failure(Call call) {
  ++calls_[call];
  auto found = failures_.find(call);
  if (found == failures_.end()) return std::nullopt;
  if (found->second.skip > 0) {
    --found->second.skip;
    return std::nullopt;
  }
  return found->second.error;
}

std::expected<std::string, CredentialError> MemoryCredentialStore::read(std::string_view reference_id) {
  // A refused name returns before the count, so it uses up no skip.
  if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Call::read)) return std::unexpected(std::move(*failure));
  auto found = entries_.find(reference_id);
  if (found == entries_.end()) return std::unexpected(CredentialError{CredentialErrorKind::no_entry, kCredentialNoEntry});
  // Needed on reading because `put` stores bytes unchecked.
  if (!validate_utf8(found->second)) {
    return std::unexpected(CredentialError{CredentialErrorKind::not_utf8, kCredentialNotUtf8});
  }
  return found->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view reference_id,
                                                                  std::string_view value) {
  if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Call::write)) return std::unexpected(std::move(*failure));
  // Comes after the count, so a refused value still counts as a call.
  if (auto checked = check_credential_value(value); !checked) return std::unexpected(checked.error());
  // Creates an empty slot for a new name. An old value is wiped before the assignment, which could
  // free its buffer with the secret still in it.
  auto& slot = entries_[std::string(reference_id)];
  wipe_secret(slot);
  slot.assign(value);
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view reference_id) {
  if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Call::remove)) return std::unexpected(std::move(*failure));
  auto found = entries_.find(reference_id);
  if (found == entries_.end()) return std::unexpected(CredentialError{CredentialErrorKind::no_entry, kCredentialNoEntry});
  // Wiped first, since erasing hands the memory back.
  wipe_secret(found->second);
  entries_.erase(found);
  return {};
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view reference_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(reference_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemoryCredentialStore::put(std::string_view reference_id, std::string value) {
  std::lock_guard lock(mutex_);
  entries_[std::string(reference_id)] = std::move(value);
}

void MemoryCredentialStore::erase(std::string_view reference_id) {
  std::lock_guard lock(mutex_);
  // A missing entry is no error here, unlike in `remove`.
  if (auto found = entries_.find(reference_id); found != entries_.end()) entries_.erase(found);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MemoryCredentialStore::fail(Call call, CredentialError error, std::size_t skip) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier plan for this kind, including what was left of its skip.
  failures_[call] = Failure{std::move(error), skip};
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  // The call counts are kept.
  failures_.clear();
}

std::size_t MemoryCredentialStore::calls(Call call) const {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace morvane::platform
