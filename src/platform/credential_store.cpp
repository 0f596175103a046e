/*
 * Decides whether a credential's name and value are acceptable, and erases secret text from
 * memory. Each check stops at the first rule broken and returns an error whose kind tells a bad
 * name from a bad value. The functions share no state.
 */
#include "platform/credential_store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "utils/utf8.hpp"

namespace morvane::platform {
namespace {

CredentialError too_long(std::string_view attribute, std::size_t limit) {
  return CredentialError{CredentialErrorKind::too_long, fmt::format(fmt::runtime(kCredentialTooLong), attribute, limit)};
}

}  // namespace

std::expected<void, CredentialError> check_credential_entry(std::string_view reference_id) {
  // An empty account would make the entry's name meaningless.
  if (reference_id.empty()) {
    return std::unexpected(CredentialError{CredentialErrorKind::invalid_entry,
                                           fmt::format(fmt::runtime(kCredentialInvalid), "target", "cannot be empty")});
  }
  // Counted in bytes: the reference, one more byte and the service name, so a 30-byte reference
  // with a 10-byte service name would make 41.
  const std::size_t target_size = reference_id.size() + 1 + std::strlen(kCredentialServiceName);
  if (target_size > kCredentialTargetLimit) {
    auto error = too_long("target", kCredentialTargetLimit);
    // The helper's own kind is overwritten so that each fault of the name reports invalid_entry;
    // an oversized value keeps too_long.
    error.kind = CredentialErrorKind::invalid_entry;
    return std::unexpected(std::move(error));
  }
  if (reference_id.size() > kCredentialUserLimit) {
    auto error = too_long("user", kCredentialUserLimit);
    error.kind = CredentialErrorKind::invalid_entry;
    return std::unexpected(std::move(error));
  }
  if (!validate_utf8(reference_id)) {
    return std::unexpected(CredentialError{CredentialErrorKind::invalid_entry,
                                           fmt::format(fmt::runtime(kCredentialInvalid), "user", "not UTF-8 text")});
  }
  return {};
}

std::expected<void, CredentialError> check_credential_value(std::string_view value) {
  if (!validate_utf8(value)) {
    return std::unexpected(CredentialError{CredentialErrorKind::failure,
                                           fmt::format(fmt::runtime(kCredentialInvalid), "password", "not UTF-8 text")});
  }
  // Each UTF-16 unit takes two bytes: the euro sign, three bytes in UTF-8, counts as 2, and a
  // character that needs a surrogate pair counts as 4.
  if (utf16_length(value) * 2 > kCredentialValueLimitBytes) {
    return std::unexpected(too_long("password encoded as UTF-16", kCredentialValueLimitBytes));
  }
  return {};
}

void wipe_secret(std::string& text) noexcept {
  // A volatile pointer keeps the compiler from dropping the stores.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Cleared last, because this sets the size to 0 and the loop above would then overwrite nothing.
  text.clear();
}

}  // namespace morvane::platform
