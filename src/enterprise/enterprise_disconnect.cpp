/*
 * Ends an enterprise connection from the outside in: the service is notified, managed runtimes are
 * stopped, local rows are cleared in one transaction, and then the secrets are deleted. The order
 * matters, because the notice needs the stored access token and the stop step reads artifact rows
 * that the transaction removes. Failures to stop a runtime or delete a secret are logged and
 * passed over.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/connection_rows.hpp"
#include "enterprise/connection_tokens.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/disconnect_cleanup.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "file_access/file_policy_lock.hpp"
#include "mcp/mcp_runtime_operations.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

// Records a cleanup step that failed without ending the disconnect.
void log_debt(const std::string& text) { log_line("enterprise", text); }

// The rows go in one transaction; the running processes and loaded headers
// holding their secrets must end first, or they outlive their rows.
std::expected<void, std::string> stop_managed_runtimes(const EnterpriseService& service) {
  // Failing to read the list is an error, while a failed stop below is logged and the loop goes on
  // to the next runtime.
  auto artifacts = list_runtime_artifacts(service.db);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  for (const auto& artifact : *artifacts) {
    if (artifact.local_kind == "mcp") {
      if (!service.mcp.runtime) continue;
      if (auto stopped = mcp::mcp_stop_server_by_id(service.mcp, artifact.local_id); !stopped)
        log_debt(fmt::format(fmt::runtime(kStopDebt), "mcp_server", artifact.local_id, stopped.error()));
    } else {
      // The listing query returns just "mcp" and "a2a", so this branch is the agents.
      if (auto stopped = service.a2a.runtime.stop_agent(artifact.local_id); !stopped)
        log_debt(fmt::format(fmt::runtime(kStopDebt), "a2a_agent", artifact.local_id, stopped.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<SecretOwner>, std::string> EnterpriseService::disconnect_local_state() const {
  // Taken before the transaction and held until the return, because the transaction also deletes
  // the file-access policies.
  auto lock = file_access::file_policy_write_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return run_disconnect_local_state(db, *now, data_folder / "files");
}

std::expected<EnterpriseConnectionStatus, std::string> EnterpriseService::disconnect() const {
  auto connection = load_connection_row(db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // With no connection row there is nothing to end, and the default status is returned without
  // touching anything.
  if (!*connection) return EnterpriseConnectionStatus{};
  const std::optional<std::string> enterprise_id = (*connection)->enterprise_id;

  // A notice only: whatever becomes of it, the local state goes.
  if (enterprise_id) {
    auto token = secrets::secret_lookup(secrets, connection_token_key(*enterprise_id, "access_token"),
                                        secrets::SecretUse::uncounted);
    if (token && *token) {
      nlohmann::ordered_json body = {{"enterprise_id", *enterprise_id}, {"desktop_client_id", desktop_client_id}};
      (void)post_service_json(client, "/v2/desktop/enterprise/disconnect", **token, detail::compact_body(body));
    }
  }

  if (auto stopped = stop_managed_runtimes(*this); !stopped) return std::unexpected(std::move(stopped.error()));
  auto owners = disconnect_local_state();
  if (!owners) return std::unexpected(std::move(owners.error()));
  // The rows are already gone here, so a secret that cannot be deleted is logged by owner instead
  // of failing the call.
  for (const auto& owner : *owners) {
    if (auto deleted = secrets::secret_delete_owner(secrets, owner.owner_type, owner.owner_id); !deleted)
      log_debt(fmt::format(fmt::runtime(kSecretCleanupDebt), owner.owner_type, owner.owner_id, deleted.error()));
  }
  // The connection's own tokens are not among the returned owners, so they are deleted separately
  // under the enterprise id.
  if (enterprise_id) {
    if (auto deleted = secrets::secret_delete_owner(secrets, kConnectionOwner, *enterprise_id); !deleted)
      log_debt(fmt::format(fmt::runtime(kTokenCleanupDebt), deleted.error()));
  }
  return EnterpriseConnectionStatus{};
}

}  // namespace morvane::enterprise
