#pragma once

// What a sync asks of the artifact installers: install a planned artifact
// into its staging folder, store the credentials of the planned artifacts,
// and retire an artifact that left the manifest. The default set refuses
// every kind; artifact_installers (artifact_installers.hpp) holds the real
// ones.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enterprise/artifact_rows.hpp"
#include "enterprise/managed_rows.hpp"
#include "enterprise/reconcile_plan.hpp"

namespace morvane::enterprise {

inline constexpr const char* kInstallerUnsupportedKind = "Unsupported enterprise artifact kind '{}'";

struct InstalledArtifact {
  // The item completed with what the installation found (its receipt).
  EnterpriseArtifactManifestItem item;
  // The install folder stood there already when the artifact was staged.
  bool may_replace = false;
  // The local row the artifact becomes, when it has one.
  std::optional<ManagedItem> managed;
};

struct ArtifactInstallers {
  std::function<std::expected<InstalledArtifact, std::string>(const std::filesystem::path& staging_root,
                                                              const PlannedArtifact& entry)>
      install;
  std::function<std::expected<void, std::string>(const std::string& enterprise_id,
                                                 const std::vector<PlannedArtifact>& entries)>
      apply_credentials;
  // Reports its own failures; never fails the sync.
  std::function<void(const std::string& enterprise_id, const InstalledArtifactState& row)> retire;
};

ArtifactInstallers default_artifact_installers();

}  // namespace morvane::enterprise
