#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::platform {

// The service name every entry of the application is stored under.
inline constexpr const char* kCredentialServiceName = "quillet";

// Failure texts of the credential store (the last placeholder of the secret
// store's messages).
inline constexpr const char* kCredentialNoAccess = "Couldn't access platform secure storage: {}";
inline constexpr const char* kCredentialFailure = "Platform secure storage failure: {}";
inline constexpr const char* kCredentialNoEntry = "No matching entry found in secure storage";
inline constexpr const char* kCredentialNotUtf8 = "Data is not UTF-8 encoded";
inline constexpr const char* kCredentialTooLong = "Attribute '{}' is longer than platform limit of {} chars";
inline constexpr const char* kCredentialInvalid = "Attribute {} is invalid: {}";

// Limits every entry keeps, whatever the platform, so that a secret stored on
// one system can be stored on another.
inline constexpr std::size_t kCredentialValueLimitBytes = 2560;  // UTF-16 bytes
inline constexpr std::size_t kCredentialUserLimit = 513;
inline constexpr std::size_t kCredentialTargetLimit = 32767;

enum class CredentialErrorKind {
  invalid_entry,  // the entry's names cannot be used; nothing was called
  no_entry,       // no entry exists for the reference id
  no_access,      // no credential service answered
  failure,        // any other failure of the credential service
  not_utf8,       // the stored value is not UTF-8 text
  too_long,       // the value exceeds the limit
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::failure;
  std::string text;  // one of the texts above, filled in

  bool operator==(const CredentialError&) const = default;
};

// One credential entry per secret reference, addressed by the reference id
// (the entry's account). Every operation first refuses a reference id that
// fails check_credential_entry, with `invalid_entry`. Blocking; never call it
// on an io thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The value as stored; `no_entry` when there is none.
  virtual std::expected<std::string, CredentialError> read(std::string_view reference_id) = 0;
  // Creates the entry or replaces its value.
  virtual std::expected<void, CredentialError> write(std::string_view reference_id, std::string_view value) = 0;
  // Removes the entry; `no_entry` when there was none.
  virtual std::expected<void, CredentialError> remove(std::string_view reference_id) = 0;
};

// Checks the names of the entry of a reference id against the limits every
// credential store keeps; `invalid_entry` with the attribute text.
std::expected<void, CredentialError> check_credential_entry(std::string_view reference_id);

// Checks a value against the value limit (UTF-16 length) and for valid UTF-8.
std::expected<void, CredentialError> check_credential_value(std::string_view value);

// Overwrites a temporary copy of a secret before it is released.
void wipe_secret(std::string& text) noexcept;

// The Secret Service of the desktop session through libsecret: one item per
// reference, attributes service = "quillet" and account = the reference id.
// There is no fallback: without a Secret Service every call fails.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Entries kept in this process only, for tests. Thread-safe.
class MemoryCredentialStore;
std::shared_ptr<MemoryCredentialStore> make_memory_credential_store();

}  // namespace morvane::platform
