#pragma once

#include <memory>

#include "app/command_table.hpp"
#include "shell/asset_allowlist.hpp"
#include "shell/dialog_provider.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {

// What the shell's own commands share with the window shell: the dialog
// provider it installs, the images picked this session and the update state.
struct ShellServices {
  std::shared_ptr<DialogSlot> dialogs = std::make_shared<DialogSlot>();
  std::shared_ptr<AssetAllowlist> picked_assets = std::make_shared<AssetAllowlist>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
};

// The native dialog pickers, "write_varrel_upload_temp" and
// "cancel_desktop_update".
void register_shell_commands(app::CommandTable& table, const ShellServices& services);

}  // namespace morvane::shell
