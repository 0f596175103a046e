#pragma once

#include <memory>

#include "connections/oauth_sessions.hpp"
#include "db/db_handle.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::connections {

// The service of the internal tool connections: the database, the secret
// store and the table of pending sign-ins, shared by every copy. Built once
// with the application state.
struct InternalToolService {
  db::DbHandle db;
  secrets::SecretStore secrets;
  std::shared_ptr<OAuthSessionTable> oauth_sessions;
};

inline InternalToolService new_internal_tool_service(db::DbHandle db, secrets::SecretStore secrets) {
  return InternalToolService{std::move(db), std::move(secrets), std::make_shared<OAuthSessionTable>()};
}

}  // namespace morvane::connections
