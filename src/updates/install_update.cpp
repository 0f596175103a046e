/*
 * Opens the staged installer, verifies it and starts it through one and the same descriptor, so
 * another file renamed into its place meanwhile is never the one that runs.
 */
#include "updates/install_update.hpp"

#include "updates/installer_launch.hpp"
#include "updates/update_limits.hpp"

namespace morvane::updates {

std::expected<Pending, std::string> install_staged_update(const std::filesystem::path& folder,
                                                          const SemanticVersion& running,
                                                          const std::expected<std::string, std::string>& public_key,
                                                          const InstallSteps& steps) {
  // Held until the installer runs: no path is looked up again after this.
  auto installer = open_staged_installer(folder);
  if (!installer) return std::unexpected(std::move(installer.error()));
  auto pending = load_pending_update(folder, installer->get(), running, public_key);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Begun only after verification, so a refused update leaves the application as it was; an empty
  // function skips the step.
  if (steps.begin_restart) {
    if (auto begun = steps.begin_restart(); !begun) return std::unexpected(std::move(begun.error()));
  }
  if (steps.before_start) steps.before_start();
  // The path is only the program name the installer sees; the descriptor decides what runs.
  if (auto started = start_installer(installer->get(), (folder / kInstallerName).string()); !started) {
    if (steps.clear_restart) steps.clear_restart();
    return std::unexpected(std::move(started.error()));
  }
  return pending;
}

}  // namespace morvane::updates
