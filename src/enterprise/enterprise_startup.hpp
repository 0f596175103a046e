#pragma once

// The start-up step that builds the enterprise service once per process,
// after the skills service and before any command or supervised task runs.

#include <expected>
#include <filesystem>
#include <string>

#include "enterprise/enterprise_service.hpp"

namespace morvane::enterprise {

struct EnterpriseStartupInputs {
  db::DbHandle db;
  std::filesystem::path data_folder;
  secrets::SecretStore secrets;
  skills::SkillService skills;
  mcp::McpRepository mcp;
  a2a::A2aService a2a;
};

// The client, the installation identity, the recovery of what an earlier
// process left unfinished, then the service; the first failure ends it.
std::expected<EnterpriseService, std::string> recover_enterprise_at_startup(EnterpriseStartupInputs inputs);

}  // namespace morvane::enterprise
