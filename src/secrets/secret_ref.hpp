#pragma once

#include <optional>
#include <string>

namespace morvane::secrets {

// Names one secret. An absent and an empty provider name the same secret.
struct SecretKey {
  std::string owner_type;
  std::string owner_id;
  std::string kind;
  std::optional<std::string> provider;
  std::string label;

  bool operator==(const SecretKey&) const = default;
};

// One stored reference as the owner listing hands it out; no times, no value.
struct SecretRef {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string kind;
  std::optional<std::string> provider;
  std::string label;

  bool operator==(const SecretRef&) const = default;
};

// The prefix of new reference ids.
inline constexpr const char* kSecretIdPrefix = "secret";

}  // namespace morvane::secrets
