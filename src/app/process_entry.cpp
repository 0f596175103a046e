#include "app/process_entry.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/headless_output.hpp"
#include "app/headless_shell.hpp"
#include "app/setup_application.hpp"
#include "app/shutdown_storage.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

namespace {

// The status of a process ended by a fatal error.
constexpr int kFatalExitStatus = 101;
constexpr int kUsageExitStatus = 2;

enum class Mode { version, headless };

std::optional<Mode> parse_mode(int argc, char** argv) {
  Mode mode = Mode::headless;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      mode = Mode::version;
    } else if (arg != "--headless") {
      std::fprintf(stderr, "morvane: unknown option '%s' (expected --headless or --version)\n", argv[i]);
      return std::nullopt;
    }
  }
  return mode;
}

}  // namespace

int run(int argc, char** argv, CommandTable table, const ProcessConfig& config) {
  auto mode = parse_mode(argc, argv);
  if (!mode) return kUsageExitStatus;
  if (*mode == Mode::version) {
    std::printf("morvane %s\n", config.version.c_str());
    return 0;
  }

  // A reader of standard output that went away must not end the process
  // before its orderly shutdown.
  std::signal(SIGPIPE, SIG_IGN);

  async::Runtime runtime;
  auto output = std::make_shared<HeadlessOutput>(stdout);
  Dispatcher dispatcher(std::move(table), runtime, AppHandle(output));

  auto state = setup_application(SetupInputs{config.identifier, std::nullopt, std::nullopt}, runtime);
  if (!state) {
    async::report_panic(async::format_location(std::source_location::current()), setup_failure_text(state.error()));
    runtime.stop();
    return kFatalExitStatus;
  }
  dispatcher.manage(*state);

  serve_headless(std::cin, output, dispatcher);

  shutdown_storage(runtime, *state);
  runtime.stop();
  return 0;
}

}  // namespace morvane::app
