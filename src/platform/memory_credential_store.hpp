#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace morvane::platform {

// Credential entries kept in memory, with the same limits and failure kinds
// as the Secret Service store. Tests can make the next calls of one kind fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Call { read, write, remove };

  std::expected<std::string, CredentialError> read(std::string_view reference_id) override;
  std::expected<void, CredentialError> write(std::string_view reference_id, std::string_view value) override;
  std::expected<void, CredentialError> remove(std::string_view reference_id) override;

  // The stored value of an entry, bypassing the counters and failures.
  std::optional<std::string> peek(std::string_view reference_id) const;
  // Sets or drops an entry as if done outside the application.
  void put(std::string_view reference_id, std::string value);
  void erase(std::string_view reference_id);
  std::size_t size() const;

  // From the `skip`-th next call of that kind on (0: the very next), every
  // call of the kind fails with `error` until cleared.
  void fail(Call call, CredentialError error, std::size_t skip = 0);
  void clear_failures();

  // How many calls of each kind were made.
  std::size_t calls(Call call) const;

 private:
  std::optional<CredentialError> take_failure(Call call);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  struct Failure {
    CredentialError error;
    std::size_t skip = 0;
  };
  std::map<Call, Failure> failures_;
  std::map<Call, std::size_t> calls_;
};

}  // namespace morvane::platform
