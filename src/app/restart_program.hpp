#pragma once

namespace morvane::app {

// Starts this program afresh in this process with the same arguments
// (execv of /proc/self/exe). Returns only when that failed, saying so on
// standard error.
void restart_program(char** argv);

}  // namespace morvane::app
