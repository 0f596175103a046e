#pragma once

#include <string>
#include <system_error>

namespace morvane {

// The system's text for an errno value.
inline std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace morvane
