#pragma once

// One installer per artifact kind, behind install_artifact.

#include <expected>
#include <filesystem>
#include <string>

#include "enterprise/enterprise_service.hpp"
#include "enterprise/sync_installers.hpp"

namespace morvane::enterprise::detail {

using Installed = std::expected<InstalledArtifact, std::string>;

Installed install_skill(const EnterpriseService& service, const PlannedArtifact& entry,
                        const std::filesystem::path& staging_root);
Installed install_mcp_binary(const EnterpriseService& service, const PlannedArtifact& entry,
                             const std::filesystem::path& staging_root);
Installed install_mcp_http(const PlannedArtifact& entry);
Installed install_process(const EnterpriseService& service, const PlannedArtifact& entry);
Installed install_model_endpoint(const PlannedArtifact& entry);

// The item's variables as a server takes them: a secret's value as its
// secret value.
std::vector<mcp::McpVariableInput> server_variables(const EnterpriseArtifactManifestItem& item);

// The receipt form of the manifest of a folder's inventory.
std::expected<std::vector<EnterpriseInstalledFile>, std::string> folder_receipt(const std::filesystem::path& folder);

}  // namespace morvane::enterprise::detail
