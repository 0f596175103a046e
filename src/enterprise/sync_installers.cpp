/*
 * Builds a set of installers that needs no service: install turns an entry down with an error
 * naming its kind, and the other two do nothing.
 */
#include "enterprise/sync_installers.hpp"

#include <fmt/format.h>

namespace morvane::enterprise {

ArtifactInstallers default_artifact_installers() {
  // All three callbacks get a target, because calling an empty std::function throws
  // std::bad_function_call.
  ArtifactInstallers installers;
  installers.install = [](const std::filesystem::path&,
                          const PlannedArtifact& entry) -> std::expected<InstalledArtifact, std::string> {
    return std::unexpected(fmt::format(fmt::runtime(kInstallerUnsupportedKind), entry.item.kind));
  };
  // No kind stores credentials yet, and nothing installed needs retiring.
  installers.apply_credentials = [](const std::string&, const std::vector<PlannedArtifact>&) {
    return std::expected<void, std::string>();
  };
  installers.retire = [](const std::string&, const InstalledArtifactState&) {};
  return installers;
}

}  // namespace morvane::enterprise
