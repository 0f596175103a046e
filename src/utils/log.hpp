#pragma once

#include <string_view>

namespace morvane {

// Writes "[target] message\n" to standard error as one line; lines from
// different threads never interleave. Never reports a failure.
void log_line(std::string_view target, std::string_view message) noexcept;

}  // namespace morvane
