#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "shell/asset_allowlist.hpp"
#include "shell/clipboard_reader.hpp"
#include "shell/dialog_provider.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {

// What the shell's own commands share with the window shell: the dialog
// provider it installs, the images picked this session and the update state.
struct ShellServices {
  std::shared_ptr<DialogSlot> dialogs = std::make_shared<DialogSlot>();
  std::shared_ptr<ClipboardSlot> clipboard = std::make_shared<ClipboardSlot>();
  std::shared_ptr<AssetAllowlist> picked_assets = std::make_shared<AssetAllowlist>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
};

// The native dialog pickers, "read_clipboard_files",
// "write_varrel_upload_temp" and "cancel_desktop_update".
void register_shell_commands(app::CommandTable& table, const ShellServices& services);

// The files a paste attaches: the clipboard's file paths (then shown by the
// page like picked files), else its image stored as an upload in
// `temp_folder`; none when it holds neither.
std::expected<std::vector<std::string>, std::string> pasted_file_paths(const ClipboardFiles& clipboard,
                                                                       AssetAllowlist& picked,
                                                                       const std::filesystem::path& temp_folder);

}  // namespace morvane::shell
