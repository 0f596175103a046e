#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "updates/pending_update.hpp"
#include "utils/semantic_version.hpp"

namespace morvane::updates {

// What installing needs of the application around it.
struct InstallSteps {
  // Refuses while agent runs are active; afterwards no run may start.
  std::function<std::expected<void, std::string>()> begin_restart;
  // Lets runs start again when the installer could not be started.
  std::function<void()> clear_restart;
  // Tests only: runs between the verification and the start.
  std::function<void()> before_start;
};

// Opens "setup.exe" in `folder` once, verifies it and "pending.json"
// (load_pending_update) from that descriptor, begins the restart, and starts
// that same descriptor as the installer. A failed start clears the restart
// and fails with the start's text. Returns the pending record of the
// started update; nothing in the folder is deleted either way.
std::expected<Pending, std::string> install_staged_update(const std::filesystem::path& folder,
                                                          const SemanticVersion& running,
                                                          const std::expected<std::string, std::string>& public_key,
                                                          const InstallSteps& steps);

}  // namespace morvane::updates
