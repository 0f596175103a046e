#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "app/process_config.hpp"

namespace morvane::app {

// The stack of the thread that produces the built-in configuration: the
// generated configuration and asset tables are large, deeply nested values.
inline constexpr std::size_t kConfigurationStackBytes = 0x800000;

// "unable to create thread with 8MiB stack"
inline constexpr const char* kConfigurationThreadFailed = "unable to create thread with 8MiB stack";
// The line after the panic report of a configuration that failed to build.
inline constexpr const char* kConfigurationPanicked = "morvane: the built-in configuration panicked during creation";

// Runs `produce` on a thread of its own with a stack of `stack_bytes` and
// waits for it. When the thread cannot start, the fatal line carries
// "unable to create thread with 8MiB stack"; when `produce` throws, its panic
// is reported and a line says so. Either way the answer is the exit status
// the process must end with at once (101).
std::expected<ProcessConfig, int> produce_configuration(const std::function<ProcessConfig()>& produce,
                                                        std::size_t stack_bytes = kConfigurationStackBytes);

}  // namespace morvane::app
