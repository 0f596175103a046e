#include "enterprise/detail/artifact_installs.hpp"
#include "enterprise/managed_rows.hpp"

namespace morvane::enterprise::detail {

// Nothing is fetched or staged: the row is written from the item when the
// generation becomes current, and the key by the credentials step.
Installed install_model_endpoint(const PlannedArtifact& entry) {
  InstalledArtifact out{.item = entry.item};
  const auto& item = out.item;
  out.managed = ManagedModelEndpoint{.local_id = *entry.local_id,
                                     .artifact_id = item.id,
                                     .name = item.name,
                                     .provider = item.provider.value_or(""),
                                     .protocol = item.protocol.value_or(""),
                                     .base_url = item.base_url,
                                     .model = item.model,
                                     .api_version = item.api_version,
                                     .auth_kind = item.auth_kind,
                                     .config_json = item.config_json
                                                        ? std::optional<std::string>(item.config_json->text)
                                                        : std::nullopt,
                                     .enabled = item.enabled};
  return out;
}

}  // namespace morvane::enterprise::detail
