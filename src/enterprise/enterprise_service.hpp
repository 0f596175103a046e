#pragma once

// The enterprise service object: built once at start-up, copied cheaply (all
// shared handles). Every enterprise operation is one of its methods; each
// blocks on its requests and storage steps, so callers run it on the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "a2a/a2a_agent_operations.hpp"
#include "db/db_handle.hpp"
#include "enterprise/connection_records.hpp"
#include "enterprise/service_client.hpp"
#include "enterprise/service_records.hpp"
#include "enterprise/usage_records.hpp"
#include "records/process/process_listing.hpp"
#include "skills/skill_archives.hpp"
#include "mcp/mcp_server_operations.hpp"
#include "secrets/secret_store.hpp"
#include "skills/skill_service.hpp"

namespace morvane::enterprise {

// The application's version as the service sees it.
std::string_view app_version();
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kArch = "x86_64";

// One exchange sent with an artifact token, repeated once after a refusal.
struct BackendSkillPublishResponse;
struct DesktopQualityRunPrepareInput;
struct DesktopQualityStepResultInput;
struct DesktopQualityRunPrepareResult;
struct DesktopQualityStepAck;
struct DesktopQualityRunCompleteResult;

struct ServiceExchange {
  std::expected<std::string, std::string> answer;
  // The first attempt failed with no refusal of the token: no retry was made.
  bool first_attempt_failed = false;
};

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

  // Sends with `token`; when the answer refuses the token (or names
  // `also_refused_when`), deletes the stored access token, gets a fresh one
  // and sends once more.
  ServiceExchange send_with_token_retry(
      const std::string& enterprise_id, const std::string& token, std::string_view also_refused_when,
      const std::function<std::expected<std::string, std::string>(const std::string& token)>& send) const;

  // Usage reports of finished enterprise process runs: one batch of at most
  // 50 per call; the number uploaded.
  std::expected<std::int64_t, std::string> upload_usage_if_connected() const;
  std::expected<std::int64_t, std::string> upload_usage_reports(const std::string& enterprise_id) const;
  std::expected<void, std::string> mark_usage_uploaded(const std::string& enterprise_id,
                                                       const std::vector<ProcessRunUsageReport>& reports) const;
  std::expected<std::string, std::string> post_process_run_reports(const std::string& body,
                                                                   const std::string& token) const;

  // The enterprise id of an active connection whose role may publish.
  std::expected<std::string, std::string> publisher_enterprise_id() const;
  // Sends the version to the organization and marks the process its
  // publisher's ("enterprise_publisher", unlocked).
  std::expected<void, std::string> publish_process(const records::ProcessVersionRecord& version) const;
  // Uploads the skill folder as a ZIP and records the published artifact.
  std::expected<skills::SkillRecord, std::string> publish_skill(const std::string& skill_id) const;
  std::expected<void, std::string> mark_skill_published(const std::string& enterprise_id,
                                                        const skills::SkillArchive& archive,
                                                        const BackendSkillPublishResponse& answer) const;

  // Quality runs of published processes (records in quality_records.hpp):
  // relays to the service, which keeps the run; only a refused token's
  // deletion writes anything here.
  std::expected<DesktopQualityRunPrepareResult, std::string> prepare_quality_run(
      const DesktopQualityRunPrepareInput& input) const;
  std::expected<DesktopQualityStepAck, std::string> submit_quality_step(
      const std::string& run_id, const std::string& step_id, const DesktopQualityStepResultInput& input) const;
  std::expected<DesktopQualityRunCompleteResult, std::string> complete_quality_run(const std::string& run_id) const;
  // The service's answer, whatever JSON value it is.
  std::expected<nlohmann::json, std::string> interrupt_quality_run(const std::string& run_id) const;
};

}  // namespace morvane::enterprise
