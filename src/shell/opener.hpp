#pragma once

#include <expected>
#include <functional>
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

// What finally starts the default application of an address.
using UriLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

// open_path with its last step handed to `launch`: the checks and the
// address are the same, only the start differs.
std::expected<void, std::string> open_path_with(const std::string& path, const UriLauncher& launch);

// GIO's launcher. A test build started with MORVANE_TEST_OPENER_LOG set
// appends each address to that file instead and starts nothing.
UriLauncher default_uri_launcher();

// True for a file that the default application might run rather than show.
bool could_run(const std::string& path);

}  // namespace morvane::shell
