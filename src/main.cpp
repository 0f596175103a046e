#include "app/command_table.hpp"
#include "app/process_entry.hpp"
#include "utils/async/panic.hpp"

int main(int argc, char** argv) {
  // First of all, so that every later fatal error is reported.
  morvane::async::install_panic_hook();

  // Each area adds its commands here, one registration call per area.
  morvane::app::CommandTable commands;

  return morvane::app::run(argc, argv, std::move(commands),
                           morvane::app::ProcessConfig{MORVANE_APP_IDENTIFIER, MORVANE_VERSION});
}
