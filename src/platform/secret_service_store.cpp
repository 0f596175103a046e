/*
 * Guards a credential store that lives in a separately loaded module. A call first asserts that it
 * is off the I/O thread, then checks its input, and only then obtains the inner store and forwards
 * to it. Results and errors of the inner store pass through unchanged, except that text read back
 * must also be valid UTF-8. The calls share one inner store, created under a mutex and kept for
 * the life of this object.
 */
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "platform/credential_store.hpp"
#include "platform/secret_service_store.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/program_module.hpp"
#include "utils/utf8.hpp"

namespace morvane::platform {
namespace {

// Checks the entry here and reaches the Secret Service through the secret
// module, loaded on the first call that gets past the checks.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(std::string_view reference_id) override {
    async::assert_not_io_thread("credential store read");
    if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
    auto store = service();
    if (!store) return std::unexpected(std::move(store.error()));
    auto text = (*store)->read(reference_id);
    // The module returns stored bytes unchecked, so text that is not UTF-8 is stopped here. It is
    // wiped before the error return because the caller never receives it.
    if (text && !validate_utf8(*text)) {
      wipe_secret(*text);
      return std::unexpected(CredentialError{CredentialErrorKind::not_utf8, kCredentialNotUtf8});
    }
    return text;
  }

  std::expected<void, CredentialError> write(std::string_view reference_id, std::string_view text) override {
    async::assert_not_io_thread("credential store write");
    if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
    if (auto checked = check_credential_value(text); !checked) return std::unexpected(checked.error());
    auto store = service();
    if (!store) return std::unexpected(std::move(store.error()));
    return (*store)->write(reference_id, text);
  }

  std::expected<void, CredentialError> remove(std::string_view reference_id) override {
    async::assert_not_io_thread("credential store delete");
    if (auto checked = check_credential_entry(reference_id); !checked) return std::unexpected(checked.error());
    auto store = service();
    if (!store) return std::unexpected(std::move(store.error()));
    return (*store)->remove(reference_id);
  }

 private:
  // A module that failed to load is tried again on the next call.
  std::expected<CredentialStore*, CredentialError> service() {
    // The lock covers lookup and creation only. The raw pointer stays valid after it is released
    // because service_, once set, is not replaced.
    std::lock_guard lock(mutex_);
    if (service_) return service_.get();
    auto entry = load_program_module(kSecretModuleFileName, kSecretModuleEntry);
    if (!entry) {
      return std::unexpected(CredentialError{CredentialErrorKind::no_access,
                                             fmt::format(fmt::runtime(kCredentialNoAccess), entry.error())});
    }
    // The entry returns an object made with new, so service_ takes ownership of it.
    service_.reset(reinterpret_cast<SecretModuleEntry>(*entry)());
    return service_.get();
  }

  std::mutex mutex_;
  std::unique_ptr<CredentialStore> service_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace morvane::platform
