#pragma once

// One artifact sync for the active connection: the signed manifest fetched
// and verified, planned against what is installed, then found current or
// applied as a new generation. One sync at a time per process.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "enterprise/enterprise_service.hpp"
#include "enterprise/sync_installers.hpp"
#include "utils/json/record.hpp"

namespace morvane::enterprise {

inline constexpr const char* kManifestPath = "/v2/desktop/artifacts/manifest";
inline constexpr const char* kManifestCapability = "file_access_tiers_v1";
inline constexpr const char* kAlreadyCurrent = "Manifest {} is already current; no downloads or installs were needed.";
inline constexpr const char* kAppliedManifest =
    "Applied manifest {} issued at {} (expires: {}, role: {}, permissions: {}; kept: {}, installed: {}, updated: {}, "
    "retired: {})";
inline constexpr const char* kEventArtifactsSynced = "enterprise-artifacts-synced";

struct EnterpriseSyncResult {
  bool synced = false;
  std::string status;
  std::uint64_t artifact_count = 0;
  std::optional<std::string> detail;
};

inline auto json_record(json::Of<EnterpriseSyncResult>) {
  using R = EnterpriseSyncResult;
  return json::record<R>("EnterpriseSyncResult", json::field(&R::synced, "synced"), json::field(&R::status, "status"),
                         json::field(&R::artifact_count, "artifactCount"), json::field(&R::detail, "detail"));
}

std::expected<EnterpriseSyncResult, std::string> sync_artifacts(const EnterpriseService& service,
                                                                const ArtifactInstallers& installers);
// With the installers of every artifact kind.
std::expected<EnterpriseSyncResult, std::string> sync_artifacts(const EnterpriseService& service);

}  // namespace morvane::enterprise
