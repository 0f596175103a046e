#pragma once

#include <string>

namespace morvane::app {

// What the build fixes for the process.
struct ProcessConfig {
  std::string identifier;
  std::string version;
};

// The status of a process ended by a fatal error.
inline constexpr int kFatalExitStatus = 101;

}  // namespace morvane::app
