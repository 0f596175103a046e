#pragma once

#include "platform/credential_store.hpp"

namespace morvane::platform {

// libsecret and GIO live in a module of the program, loaded on the first
// credential call, so that a start that reads no secret maps neither.
inline constexpr const char* kSecretModuleFileName = "libmorvane_secrets.so";

// The module's one entry point: a new store that talks to the Secret Service
// and checks nothing itself (read hands back the stored bytes as they are).
inline constexpr const char* kSecretModuleEntry = "morvane_secret_service_store_new";
using SecretModuleEntry = CredentialStore* (*)();

}  // namespace morvane::platform
