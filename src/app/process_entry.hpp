#pragma once

#include <string>

#include "app/command_table.hpp"

namespace morvane::app {

// What the build fixes for the process.
struct ProcessConfig {
  std::string identifier;
  std::string version;
};

// The program: `--version` prints "morvane {version}"; otherwise (with or
// without `--headless`, until a window shell exists) the set-up runs and the
// headless shell serves standard input until its end, followed by the
// orderly shutdown. Returns the exit status; a failed set-up ends with the
// quality line "Failed to setup app: {}" and a non-zero status.
int run(int argc, char** argv, CommandTable table, const ProcessConfig& config);

}  // namespace morvane::app
