#pragma once

// Outside parsers written in C run in a child process under CPU, memory and
// output limits, so that a crash or a runaway input ends the child and never
// the program.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace morvane::platform {

struct ProcessLimits {
  std::uint64_t cpu_seconds = 30;
  std::uint64_t memory_bytes = 1024ull << 20;  // RLIMIT_DATA
  std::uint64_t output_bytes = 256ull << 20;
  int wall_seconds = 120;
};

struct LimitedRunFailure {
  // Ended by a signal, or stopped at a limit: the parser cannot be trusted
  // with this input. Otherwise the child could not be started.
  bool crashed = false;
  std::string message;
};

struct ProgramOutput {
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;  // at most 64 KiB
};

// Runs a program found on the absolute entries of PATH (or given by an
// absolute path) with a cleared environment and no standard input.
std::expected<ProgramOutput, LimitedRunFailure> run_limited_program(const std::vector<std::string>& argv,
                                                                    const ProcessLimits& limits);

// Runs `body` in a forked child and hands back the text it returns. The
// child touches nothing of the parent's but its memory copy; `body` must not
// use locks that other threads of the parent may hold.
std::expected<std::string, LimitedRunFailure> run_limited_child(const std::function<std::string()>& body,
                                                                const ProcessLimits& limits);

// The absolute path of a program on PATH's absolute entries; empty when none.
std::string find_program(const std::string& name);

}  // namespace morvane::platform
