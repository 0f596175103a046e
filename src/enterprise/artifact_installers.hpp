#pragma once

// The installers a sync runs for what the organization distributes: each
// planned artifact staged and checked by its kind, the credentials of the
// planned artifacts stored, and the local rows of artifacts that left the
// manifest removed.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "enterprise/artifact_rows.hpp"
#include "enterprise/reconcile_plan.hpp"
#include "enterprise/sync_installers.hpp"

namespace morvane::enterprise {

struct EnterpriseService;

inline constexpr const char* kNoLocalResourceId = "Enterprise artifact '{}' has no local resource id.";
inline constexpr const char* kNoCredentialOwner = "Enterprise artifact '{}' has no credential owner.";
inline constexpr const char* kCredentialsFailed = "Failed to apply credentials for enterprise artifact '{}': {}";
inline constexpr const char* kRetirementDebt = "enterprise retirement debt for {} artifact '{}': {}\n";

inline constexpr const char* kSkillMissingSize = "Enterprise skill '{}' is missing archive_size_bytes";
inline constexpr const char* kSkillChecksumMismatch = "Enterprise skill '{}' archive checksum did not match";
inline constexpr const char* kSkillNoRevisionPath = "Enterprise skill '{}' has no revision path.";
inline constexpr const char* kBinaryMissingSize = "Enterprise MCP binary '{}' is missing archive_size_bytes";
inline constexpr const char* kBinaryChecksumMismatch = "Enterprise MCP binary '{}' archive checksum did not match";
inline constexpr const char* kBinaryNoExecutable = "Enterprise MCP binary '{}' did not contain executable '{}'";
inline constexpr const char* kBinaryExecutableMismatch = "Enterprise MCP binary '{}' executable checksum did not match";
inline constexpr const char* kBinaryNoRevisionPath = "Enterprise MCP binary '{}' has no revision path.";
inline constexpr const char* kProcessNoSnapshot = "Enterprise process '{}' is missing snapshot_json";
inline constexpr const char* kProcessChecksumMismatch = "Enterprise process '{}' snapshot checksum did not match";

inline constexpr const char* kMcpBinaryArchiveLabel = "MCP binary archive";
inline constexpr std::uint64_t kMcpBinaryExpansionLimit = 536'870'912;

inline constexpr const char* kEndpointSecretOwner = "model_endpoint";
inline constexpr const char* kEndpointSecretKind = "api_key";
inline constexpr const char* kEndpointSecretLabel = "default";

// Stages one install or update into `staging_root`; the first failure of a
// plan fails its generation.
std::expected<InstalledArtifact, std::string> install_artifact(const EnterpriseService& service,
                                                               const PlannedArtifact& entry,
                                                               const std::filesystem::path& staging_root);

// MCP server variables and model endpoint API keys of every planned
// artifact, kept ones included; stops at the first failure.
std::expected<void, std::string> apply_artifact_credentials(const EnterpriseService& service,
                                                            const std::vector<PlannedArtifact>& entries);

// Removes the local row an artifact that left the manifest had; a failure
// is written to standard error as retirement debt and fails nothing.
void retire_artifact(const EnterpriseService& service, const InstalledArtifactState& row);

// The three bound to `service` (its copy).
ArtifactInstallers artifact_installers(const EnterpriseService& service);

}  // namespace morvane::enterprise
