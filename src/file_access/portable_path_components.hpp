#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::file_access {

inline constexpr const char* kUnsafeComponent = "{} contains a Windows-unsafe path component '{}'.";
inline constexpr const char* kReservedComponent = "{} contains reserved Windows path component '{}'.";

// Relative names taken from archives and skills travel between systems, so
// they keep the portable rules: every component (split at "/" or "\") is
// non-empty, not "." or "..", ends in neither a blank nor a dot, holds no
// ":" and is no device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension). `label` names the source in the refusal.
std::expected<void, std::string> validate_windows_path_components(std::string_view label, std::string_view path);

}  // namespace morvane::file_access
