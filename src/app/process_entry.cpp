#include "app/process_entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/headless_output.hpp"
#include "app/headless_shell.hpp"
#include "app/setup_application.hpp"
#include "app/shutdown_signals.hpp"
#include "app/shutdown_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

namespace {

// The status of a process ended by a fatal error.
constexpr int kFatalExitStatus = 101;
constexpr int kUsageExitStatus = 2;

enum class Mode { version, headless, window };

std::optional<Mode> parse_mode(int argc, char** argv) {
  Mode mode = Mode::window;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      mode = Mode::version;
    } else if (arg == "--headless") {
      if (mode != Mode::version) mode = Mode::headless;
    } else {
      std::fprintf(stderr, "morvane: unknown option '%s' (expected --headless or --version)\n", argv[i]);
      return std::nullopt;
    }
  }
  return mode;
}

// The desktop's Secret Service, except that a test build started with
// MORVANE_TEST_CREDENTIAL_STORE=memory keeps secrets in the process, so that
// end-to-end tests need no keyring. Release builds have no such switch.
std::shared_ptr<platform::CredentialStore> credential_store() {
#ifdef MORVANE_TESTING
  const char* choice = std::getenv("MORVANE_TEST_CREDENTIAL_STORE");
  if (choice != nullptr && std::string_view(choice) == "memory") return platform::make_memory_credential_store();
#endif
  return nullptr;
}

// What both shells hand to set-up: the data folder, the PDF engine's folder
// and the credential store come from the system.
SetupInputs setup_inputs(const ProcessConfig& config) {
  return SetupInputs{config.identifier, std::nullopt, std::nullopt, credential_store()};
}

int run_window(CommandTable table, const ProcessConfig& config, WindowShell& window) {
  async::Runtime runtime;
  Dispatcher dispatcher(std::move(table), runtime, AppHandle(window.emitter()));
  // The window exists (its page loading) before set-up; the page's calls
  // are delivered by the loop, so none runs before the state is managed.
  window.create_window(dispatcher);

  auto state = setup_application(setup_inputs(config), runtime);
  if (!state) {
    async::report_panic(async::format_location(std::source_location::current()), setup_failure_text(state.error()));
    runtime.stop();
    return kFatalExitStatus;
  }
  dispatcher.manage(*state);

  window.run_loop();

  shutdown_storage(runtime, *state);
  runtime.stop();
  return 0;
}

}  // namespace

int run(int argc, char** argv, CommandTable table, const ProcessConfig& config, std::unique_ptr<WindowShell> window) {
  auto mode = parse_mode(argc, argv);
  if (!mode) return kUsageExitStatus;
  if (*mode == Mode::version) {
    std::printf("morvane %s\n", config.version.c_str());
    return 0;
  }
  if (*mode == Mode::window) {
    if (window && window->open_display()) return run_window(std::move(table), config, *window);
    std::fprintf(stderr, "morvane: no display available; running the headless shell\n");
  }

  // A reader of standard output that went away must not end the process
  // before its orderly shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives through the shutdown below: a further signal changes nothing.
  ShutdownSignals signals;

  async::Runtime runtime;
  auto output = std::make_shared<HeadlessOutput>(stdout);
  Dispatcher dispatcher(std::move(table), runtime, AppHandle(output));

  auto state = setup_application(setup_inputs(config), runtime);
  if (!state) {
    async::report_panic(async::format_location(std::source_location::current()), setup_failure_text(state.error()));
    runtime.stop();
    return kFatalExitStatus;
  }
  dispatcher.manage(*state);

  // A signal ends the input: nothing new is read, the calls not started are
  // answered as cancelled, those running are waited for, and the orderly
  // shutdown follows.
  serve_headless(HeadlessInput{STDIN_FILENO, signals.fd()}, output, dispatcher);

  shutdown_storage(runtime, *state);
  runtime.stop();
  return 0;
}

}  // namespace morvane::app
