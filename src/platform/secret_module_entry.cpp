// The secret module: the Secret Service through libsecret (and GIO under
// it), loaded by the program on its first credential call. The entry's
// names and values are checked by the program before they get here.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "platform/secret_service_store.hpp"

namespace morvane::platform {
namespace {

const SecretSchema& entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.morvane.desktop.Credential";
    // Entries are found by service and account alone, as any other client
    // of the Secret Service would address them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct TableFree {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueFree {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct ObjectFree {
  void operator()(SecretService* service) const noexcept { g_object_unref(service); }
};

// A service that cannot be reached at all (no session bus, nobody owning the
// Secret Service name) differs from a service that answered with a failure.
CredentialError error_from(GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  const std::string message = error && error->message ? error->message : "unknown error";
  if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
    return CredentialError{CredentialErrorKind::no_access, fmt::format(fmt::runtime(kCredentialNoAccess), message)};
  }
  return CredentialError{CredentialErrorKind::failure, fmt::format(fmt::runtime(kCredentialFailure), message)};
}

CredentialError no_entry() { return CredentialError{CredentialErrorKind::no_entry, kCredentialNoEntry}; }

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(std::string_view reference_id) override {
    std::lock_guard lock(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    auto attributes = attributes_for(reference_id);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_service_lookup_sync(service->get(), &entry_schema(), attributes.get(), nullptr, &error));
    if (error) return std::unexpected(error_from(error));
    if (!value) return std::unexpected(no_entry());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes ? bytes : "", bytes ? length : 0);
  }

  std::expected<void, CredentialError> write(std::string_view reference_id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    auto attributes = attributes_for(reference_id);
    // The binary form keeps every byte, an embedded NUL included.
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string label = fmt::format("Morvane Desktop secret {}", reference_id);
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &entry_schema(), attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                      nullptr, &error);
    if (error) return std::unexpected(error_from(error));
    if (!stored) {
      return std::unexpected(CredentialError{CredentialErrorKind::failure,
                                             fmt::format(fmt::runtime(kCredentialFailure), "the item was not stored")});
    }
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view reference_id) override {
    std::lock_guard lock(mutex_);
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    auto attributes = attributes_for(reference_id);
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(service->get(), &entry_schema(), attributes.get(), nullptr, &error);
    if (error) return std::unexpected(error_from(error));
    if (!removed) return std::unexpected(no_entry());
    return {};
  }

 private:
  // The process-wide service proxy with an encrypted session; a failed
  // connection is not remembered, so a service started later is found.
  static std::expected<std::unique_ptr<SecretService, ObjectFree>, CredentialError> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) {
      if (service) g_object_unref(service);
      return std::unexpected(error_from(error));
    }
    if (!service) {
      return std::unexpected(CredentialError{CredentialErrorKind::no_access,
                                             fmt::format(fmt::runtime(kCredentialNoAccess), "no Secret Service")});
    }
    return std::unique_ptr<SecretService, ObjectFree>(service);
  }

  static std::unique_ptr<GHashTable, TableFree> attributes_for(std::string_view reference_id) {
    const std::string account(reference_id);
    return std::unique_ptr<GHashTable, TableFree>(secret_attributes_build(
        &entry_schema(), "service", kCredentialServiceName, "account", account.c_str(), nullptr));
  }

  // Calls are few and short; one at a time keeps the shared proxy simple.
  std::mutex mutex_;
};

}  // namespace

}  // namespace morvane::platform

extern "C" __attribute__((visibility("default"))) morvane::platform::CredentialStore* morvane_secret_service_store_new() {
  return new morvane::platform::SecretServiceStore();
}
