/*
 * Creates one temporary folder on the first call, named from that call's `name` and the process
 * id, and returns the same path on every later call, whatever name is passed then.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::bench {

// A private temporary folder for one benchmark program, removed at exit.
inline const std::filesystem::path& bench_folder(std::string_view name) {
  static const std::filesystem::path folder = [&] {
    auto path = std::filesystem::temp_directory_path() /
                ("morvane-" + std::string(name) + "-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        // The error code overload keeps a failed removal from
                                        // throwing while the program exits.
                                        std::error_code ignored;
                                        std::filesystem::remove_all(folder, ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return folder;
}

}  // namespace morvane::bench
