#include "enterprise/enterprise_startup.hpp"

#include <utility>

#include "enterprise/installation_identity.hpp"
#include "enterprise/staging_recovery.hpp"

namespace morvane::enterprise {

std::expected<EnterpriseService, std::string> recover_enterprise_at_startup(EnterpriseStartupInputs inputs) {
  // The client is the request defaults; the engine itself loads on the first request.
  ServiceClient client = default_service_client();

  auto desktop_client_id = ensure_installation_identity(inputs.data_folder);
  if (!desktop_client_id) return std::unexpected(std::move(desktop_client_id.error()));

  // What an interrupted sync left behind, before any sync.
  if (auto recovered = recover_enterprise_sync_state(inputs.db, inputs.data_folder); !recovered)
    return std::unexpected(std::move(recovered.error()));

  // The base URL comes from the endpoint table (above), never the environment,
  // so that no build sends the connection's tokens to another host.
  return EnterpriseService{
      .client = std::move(client),
      .desktop_client_id = std::move(*desktop_client_id),
      .data_folder = std::move(inputs.data_folder),
      .db = std::move(inputs.db),
      .secrets = std::move(inputs.secrets),
      .skills = std::move(inputs.skills),
      .mcp = std::move(inputs.mcp),
      .a2a = std::move(inputs.a2a),
  };
}

}  // namespace morvane::enterprise
