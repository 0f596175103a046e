#pragma once

// The enterprise service object: built once at start-up, copied cheaply (all
// shared handles). Every enterprise operation is one of its methods; each
// blocks on its requests and storage steps, so callers run it on the
// blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a_agent_operations.hpp"
#include "db/db_handle.hpp"
#include "enterprise/connection_records.hpp"
#include "enterprise/service_client.hpp"
#include "enterprise/service_records.hpp"
#include "mcp/mcp_server_operations.hpp"
#include "secrets/secret_store.hpp"
#include "skills/skill_service.hpp"

namespace morvane::enterprise {

// The application's version as the service sees it.
std::string_view app_version();
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kArch = "x86_64";

struct EnterpriseService {
  ServiceClient client;
  std::string desktop_client_id;
  std::filesystem::path data_folder;
  db::DbHandle db;
  secrets::SecretStore secrets;
  skills::SkillService skills;
  // The runtimes whose managed servers and agents a disconnect stops.
  mcp::McpRepository mcp;
  a2a::A2aService a2a;
  // Callers that find the access token stale wait here for one refresh.
  std::shared_ptr<std::mutex> token_refresh = std::make_shared<std::mutex>();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  // A copy whose requests end when `cancel` fires.
  EnterpriseService cancelled_by(const async::CancellationToken& cancel) const {
    EnterpriseService copy = *this;
    copy.client.cancel = cancel;
    return copy;
  }

  // The active connection, or the not-connected status.
  std::expected<EnterpriseConnectionStatus, std::string> load_active_connection() const;
  // The enterprise id of the active connection.
  std::expected<std::string, std::string> require_active_connection() const;
  // An active connection whose role is exactly "owner" or "admin".
  std::expected<void, std::string> require_publisher_connection() const;

  // Keeps the account e-mail and token the identity session uses.
  std::expected<void, std::string> save_account(const EnterpriseAccountInput& input) const;
  std::expected<std::string, std::string> fetch_identity_session() const;
  std::expected<EnterpriseConnectionStatus, std::string> connect(const EnterpriseConnectInput& input) const;

  // A usable artifact access token, refreshed when it expires within 60 s.
  std::expected<std::string, std::string> artifact_token(const std::string& enterprise_id) const;
  std::expected<BackendEnterprisePortalLinkResponse, std::string> portal_link() const;
  std::expected<void, std::string> update_sync_status(const std::string& sync_status,
                                                      const std::optional<std::string>& last_error) const;

  // Ends the connection; only reading it and clearing the local state fail it.
  std::expected<EnterpriseConnectionStatus, std::string> disconnect() const;
  std::expected<std::vector<SecretOwner>, std::string> disconnect_local_state() const;
};

}  // namespace morvane::enterprise
