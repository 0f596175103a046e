#pragma once

// The pending Google sign-ins of the process, shared by the commands and the
// loopback listeners. Entries stay until the process ends; a finished
// session keeps its final state. The mutex is held only for a lookup or a
// state change, never across network, database or secret-store work.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "connections/google_oauth_client.hpp"

namespace morvane::connections {

inline constexpr std::string_view kOAuthSessionNotFound = "OAuth session '{}' was not found";

enum class OAuthSessionState {
  Pending,
  Authorized,
  // A poll is exchanging the code; other polls answer "pending" meanwhile.
  Exchanging,
  Failed,
  Cancelled,
  Completed,
};

struct PendingOAuthSession {
  std::string service;
  std::string scope_profile;
  GoogleOAuthClient client;
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  OAuthSessionState status = OAuthSessionState::Pending;
  std::string code{};            // with Authorized
  std::string returned_state{};  // with Authorized
  std::string failure{};         // with Failed
  std::chrono::steady_clock::time_point deadline;
};

struct OAuthSessionTable {
  std::mutex mutex;
  std::map<std::string, PendingOAuthSession> sessions;
};

}  // namespace morvane::connections
