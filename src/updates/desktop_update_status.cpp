/*
 * Fills in the phase, version and channel of a new status; the remaining members keep the defaults
 * of their declarations.
 */
#include "updates/desktop_update_status.hpp"

#include "updates/update_limits.hpp"

namespace morvane::updates {

DesktopUpdateStatus update_status(std::string_view phase, std::string_view current_version) {
  DesktopUpdateStatus status;
  status.phase = std::string(phase);
  status.current_version = std::string(current_version);
  status.channel = std::string(kChannel);
  return status;
}

}  // namespace morvane::updates
