#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::shell {

// Hands an address inside the opener's scope to the desktop's default
// application (GIO), never to a shell.
std::expected<void, std::string> open_url(std::string_view url);

// Opens a local file or folder with its default application; a file that
// could run (execute bit, program or script content, launchers, AppImages)
// is refused with "This file type cannot be opened directly.".
std::expected<void, std::string> open_path(const std::string& path);

// True for a file that the default application might run rather than show.
bool could_run(const std::string& path);

}  // namespace morvane::shell
