/*
 * Connects planned artifacts to the code that sets them up, choosing by the item's kind.
 * install_artifact passes an entry to the installer for its kind, and apply_artifact_credentials
 * stores the secrets of servers and model endpoints. artifact_installers wraps both, together with
 * retirement, as callbacks bound to one service. Installing and storing credentials both need the
 * entry's local id.
 */
#include "enterprise/artifact_installers.hpp"

#include <fmt/format.h>

#include "enterprise/detail/artifact_installs.hpp"
#include "enterprise/enterprise_service.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {

std::expected<InstalledArtifact, std::string> install_artifact(const EnterpriseService& service,
                                                               const PlannedArtifact& entry,
                                                               const std::filesystem::path& staging_root) {
  // Checked before the kind, so an entry without a local id gets this error even when its kind is
  // unknown.
  if (!entry.local_id) return std::unexpected(fmt::format(fmt::runtime(kNoLocalResourceId), entry.item.id));
  const auto& kind = entry.item.kind;
  if (kind == "process") return detail::install_process(service, entry);
  if (kind == "mcp_http") return detail::install_mcp_http(entry);
  if (kind == "mcp_binary") return detail::install_mcp_binary(service, entry, staging_root);
  if (kind == "skill") return detail::install_skill(service, entry, staging_root);
  if (kind == "model_endpoint") return detail::install_model_endpoint(entry);
  // A new kind needs a branch above, and one in apply_artifact_credentials too if it carries
  // secrets.
  return std::unexpected(fmt::format(fmt::runtime(kInstallerUnsupportedKind), kind));
}

// Works through the entries in order and stops at the first failure. What was stored for earlier
// entries stays stored.
std::expected<void, std::string> apply_artifact_credentials(const EnterpriseService& service,
                                                            const std::vector<PlannedArtifact>& entries) {
  for (const auto& entry : entries) {
    const auto& item = entry.item;
    const bool server = item.kind == "mcp_http" || item.kind == "mcp_binary";
    // Kinds without credentials are skipped before the id check, so they may lack a local id here.
    if (!server && item.kind != "model_endpoint") continue;
    if (!entry.local_id) return std::unexpected(fmt::format(fmt::runtime(kNoCredentialOwner), item.id));
    // Starts as success; the branches below replace it when a store fails.
    std::expected<void, std::string> stored;
    if (server) {
      stored = mcp::mcp_install_managed_server(service.mcp, *entry.local_id, detail::server_variables(item));
    } else {
      // A blank key leaves whatever is stored in place.
      const auto key = item.api_key ? trim_unicode_whitespace(*item.api_key) : std::string_view();
      // A missing key counts as blank and moves on to the next entry without an error.
      if (key.empty()) continue;
      const secrets::SecretKey owner{kEndpointSecretOwner, *entry.local_id, kEndpointSecretKind, std::nullopt,
                                     kEndpointSecretLabel};
      if (auto upserted = secrets::secret_upsert(service.secrets, owner, key); !upserted)
        stored = std::unexpected(std::move(upserted.error()));
    }
    if (!stored) return std::unexpected(fmt::format(fmt::runtime(kCredentialsFailed), item.id, stored.error()));
  }
  return {};
}

ArtifactInstallers artifact_installers(const EnterpriseService& service) {
  ArtifactInstallers installers;
  // Each callback holds its own copy of service, so it does not depend on the caller's object. The
  // callback takes the staging root first, while install_artifact takes it last.
  installers.install = [service](const std::filesystem::path& staging_root, const PlannedArtifact& entry) {
    return install_artifact(service, entry, staging_root);
  };
  installers.apply_credentials = [service](const std::string&, const std::vector<PlannedArtifact>& entries) {
    return apply_artifact_credentials(service, entries);
  };
  // Returns nothing, so the caller of this callback learns no outcome from it.
  installers.retire = [service](const std::string&, const InstalledArtifactState& row) {
    retire_artifact(service, row);
  };
  return installers;
}

}  // namespace morvane::enterprise
