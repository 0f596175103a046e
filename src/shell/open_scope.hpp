#pragma once

#include <string_view>

namespace morvane::shell {

// "This file type cannot be opened directly."
inline constexpr std::string_view kCannotOpenFileType = "This file type cannot be opened directly.";
// The opener's refusal of an address outside its scope.
inline constexpr std::string_view kUrlNotAllowed = "This address cannot be opened.";

// Whether the page may hand `url` to the system's opener: any https
// address, mailto, and http on localhost, 127.0.0.1 or [::1] with a port.
bool url_in_open_scope(std::string_view url);

}  // namespace morvane::shell
