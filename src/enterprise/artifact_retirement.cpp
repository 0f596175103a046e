/*
 * Picks the removal that fits a row's local kind and turns a failed one into a single line on
 * standard error, so the caller gets no result either way. A model endpoint takes two steps that
 * must stay in order, its stored secrets and then its database row. A row without a local kind or
 * id, or of a kind not listed, is left alone without a message.
 */
#include <cstdio>

#include <fmt/format.h>

#include "a2a/a2a_agent_operations.hpp"
#include "enterprise/artifact_installers.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/managed_row_removal.hpp"
#include "mcp/mcp_server_operations.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

std::expected<void, std::string> retire_endpoint(const EnterpriseService& service, const std::string& id) {
  // Secrets first: an endpoint whose key could not go keeps its row, so the
  // next retirement still finds it.
  if (auto deleted = secrets::secret_delete_owner(service.secrets, kEndpointSecretOwner, id); !deleted) return deleted;
  // A failure here also leaves the row in place, by now without its secrets.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return delete_managed_model_endpoint(service.db, id, *now);
}

}  // namespace

void retire_artifact(const EnterpriseService& service, const InstalledArtifactState& row) {
  if (!row.local_kind || !row.local_id) return;
  const std::string& kind = *row.local_kind;
  const std::string& id = *row.local_id;
  std::expected<void, std::string> removed;
  if (kind == "mcp") removed = mcp::mcp_delete_server(service.mcp, id);
  else if (kind == "a2a") removed = a2a::a2a_delete(service.a2a, id);
  else if (kind == "process") removed = remove_managed_process(service.db, id);
  else if (kind == "model_endpoint") removed = retire_endpoint(service, id);
  else return;
  if (!removed) {
    // The message names the manifest's kind and artifact id, while the branch was chosen by the
    // local kind and acted on the local id.
    const auto line = fmt::format(fmt::runtime(kRetirementDebt), row.kind, row.artifact_id, removed.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace morvane::enterprise
