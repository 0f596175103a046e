/*
 * Connects page commands to the services shared with the window shell. The pickers send a request
 * through the dialog slot, turn the raw paths into text and, for files, put them on the allowlist
 * the page is served from. A paste follows the same rule, except that a bare image must first be
 * written to disk to have a path. Upload and update commands pass straight on to their own
 * modules.
 */
#include "shell/shell_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/command_builders.hpp"
#include "shell/varrel_upload.hpp"
#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace morvane::shell {

namespace {

using Paths = std::vector<std::string>;

// Path texts: anything that is not valid UTF-8 becomes U+FFFD. A picked
// file may then be shown by the page on the asset scheme.
Paths pick_paths(const ShellServices& services, const DialogRequest& request, bool files) {
  Paths texts;
  for (const auto& raw : services.dialogs->pick(request)) {
    std::string text = decode_utf8_lossy(raw);
    // The decoded text is allowed rather than the raw bytes, because that text is what the page
    // receives and will ask for.
    if (files) services.picked_assets->allow(text);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::optional<std::string> first_or_null(Paths paths) {
  // An empty list, such as after a cancelled dialog, becomes no value instead of an error.
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

std::expected<Paths, std::string> pasted_file_paths(const ClipboardFiles& clipboard, AssetAllowlist& picked,
                                                    const std::filesystem::path& temp_folder) {
  // File paths win over an image: when the clipboard holds both, the image is ignored and nothing
  // is written.
  if (!clipboard.paths.empty()) {
    // Pasting a file is choosing it, as in the pickers and a drop.
    for (const auto& path : clipboard.paths) picked.allow(path);
    return clipboard.paths;
  }
  if (clipboard.png.empty()) return Paths{};
  // The upload writer takes base64, so the image is encoded here and decoded there; in return it
  // passes the same size and signature checks as an upload from the page.
  auto stored = write_varrel_upload_temp("pasted-image.png", "image/png", base64_encode(clipboard.png), temp_folder);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Allowed only after the write succeeded, so a failed paste leaves the allowlist unchanged.
  picked.allow(*stored);
  return Paths{std::move(*stored)};
}

void register_shell_commands(app::CommandTable& table, const ShellServices& services) {
  // Each lambda that needs the services captures them by value. The copies of the shared pointers
  // keep the slots alive as long as the table holds the command, and a provider installed later is
  // still seen.
  table.add(app::sync_command("pick_local_file", [services]() -> std::expected<std::optional<std::string>, std::string> {
    return first_or_null(pick_paths(services, DialogRequest{DialogKind::open_file, "Select file", {}, {}, {}}, true));
  }));
  table.add(app::sync_command("pick_local_files", [services]() -> std::expected<Paths, std::string> {
    return pick_paths(services, DialogRequest{DialogKind::open_files, "Select files", {}, {}, {}}, true);
  }));
  table.add(app::sync_command("pick_local_folder", [services]() -> std::expected<std::optional<std::string>, std::string> {
    // `false` keeps the folder off the allowlist, so choosing one does not make it available to
    // the page as an asset.
    return first_or_null(
        pick_paths(services, DialogRequest{DialogKind::choose_folder, "Select folder", {}, {}, {}}, false));
  }));
  table.add(app::sync_command(
      "pick_local_executable", [services]() -> std::expected<std::optional<std::string>, std::string> {
        // Programs here rarely carry an extension, so the filter also
        // offers files whose content makes them programs.
        DialogRequest request{DialogKind::open_file,
                              "Select executable",
                              "Executable",
                              {"exe"},
                              {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
                               "application/x-shellscript"}};
        return first_or_null(pick_paths(services, request, false));
      }));
  table.add(app::sync_command("read_clipboard_files", [services]() -> std::expected<Paths, std::string> {
    std::error_code error;
    // The error_code form reports a missing temporary folder as a value, which becomes the
    // command's error text instead of an exception.
    const auto temp = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    return pasted_file_paths(services.clipboard->read(), *services.picked_assets, temp);
  }));
  table.add(app::sync_command(
      "write_varrel_upload_temp",
      [](std::string file_name, std::string mime_type, std::string data_base64) {
        return write_varrel_upload_temp(file_name, mime_type, data_base64);
      },
      app::page_arg<std::string>("fileName"), app::page_arg<std::string>("mimeType"),
      app::page_arg<std::string>("dataBase64")));
  table.add(app::sync_command("cancel_desktop_update", [services]() { return cancel_update_download(*services.updates); }));
}

}  // namespace morvane::shell
