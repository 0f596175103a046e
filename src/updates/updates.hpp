#pragma once

// Desktop updates: the machine policy, the release service, the installer's
// signature check, the staged update in the data folder and its installer.

#include "updates/desktop_update_status.hpp"
#include "updates/install_update.hpp"
#include "updates/installer_launch.hpp"
#include "updates/pending_update.hpp"
#include "updates/release_client.hpp"
#include "updates/update_limits.hpp"
#include "updates/update_policy.hpp"
#include "updates/update_signature.hpp"
#include "updates/update_texts.hpp"
