#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::app {

// The application's identifier; the data folder is named after it.
inline constexpr std::string_view kAppIdentifier = "com.morvane.desktop";

// The database file inside the data folder.
inline constexpr const char* kDatabaseFileName = "morvane-v05.sqlite";

// "unknown path": no folder for the user's data can be found.
inline constexpr const char* kUnknownPath = "unknown path";

// The user's data folder joined with `identifier`: $XDG_DATA_HOME when it is
// an absolute path, otherwise ~/.local/share. Nothing is created here.
std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier);

// The same from given values of XDG_DATA_HOME and HOME (either may be null).
std::expected<std::filesystem::path, std::string> resolve_data_folder(std::string_view identifier,
                                                                      const char* xdg_data_home, const char* home);

// Creates `folder` (and any missing parent) owner-only, and makes an
// existing one owner-only too; fails when it is no folder.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace morvane::app
