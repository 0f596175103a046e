#include "app/process_entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/configuration_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/exit_request.hpp"
#include "app/headless_output.hpp"
#include "app/headless_shell.hpp"
#include "app/restart_program.hpp"
#include "app/setup_application.hpp"
#include "app/shutdown_signals.hpp"
#include "app/shutdown_storage.hpp"
#include "net/http_engine.hpp"
#include "net/service_endpoints.hpp"
#include "platform/browser_session_folder.hpp"
#include "platform/credential_store.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/panic.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

namespace {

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

// A test build started with MORVANE_TEST_SERVICE_ORIGINS sends the named
// outside services to loopback fakes ("google_token=http://127.0.0.1:PORT");
// MORVANE_TEST_CA_FILE adds the CA of fakes that speak TLS.
std::expected<void, std::string> apply_test_service_origins() {
#ifdef MORVANE_TESTING
  const char* spec = std::getenv("MORVANE_TEST_SERVICE_ORIGINS");
  if (spec != nullptr) {
    if (auto applied = endpoints::apply_service_origins_for_tests(spec); !applied) return applied;
  }
  // The CA of those fakes, trusted besides the system store.
  const char* ca_file = std::getenv("MORVANE_TEST_CA_FILE");
  if (ca_file != nullptr && *ca_file != '\0') return net::HttpEngine::shared().set_extra_ca_file(ca_file);
#endif
  return {};
}

bool has_display_variable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// The window shell when a window can open; its module is not even loaded
// when no display is named.
std::unique_ptr<WindowShell> open_window(const WindowShellLoader& load_window) {
  if (!load_window) return nullptr;
  if (!has_display_variable()) {
    std::fprintf(stderr, "morvane: no display available; running the headless shell\n");
    return nullptr;
  }
  auto window = load_window();
  if (!window) {
    std::fprintf(stderr, "morvane: the window cannot open; running the headless shell\n");
    return nullptr;
  }
  if (!window->open_display()) {
    std::fprintf(stderr, "morvane: no display available; running the headless shell\n");
    return nullptr;
  }
  return window;
}

int fail_setup(std::string_view error) {
  async::report_panic(async::format_location(std::source_location::current()), setup_failure_text(error));
  return kFatalExitStatus;
}

// What differs between the two shells; everything else is `run_shell`.
struct Front {
  std::shared_ptr<EventEmitter> emitter;
  // Before set-up, with the prepared data folder.
  std::function<void(Dispatcher&, const std::filesystem::path&)> before_setup;
  // Serves until the end; `stop_fd` becomes readable on an end signal.
  std::function<LoopEnd(Dispatcher&, int stop_fd)> serve;
  // Hands over work for once the first answer is out; without it that work
  // starts before serving.
  std::function<void(std::function<void()>)> after_first_answer;
};

// Removes the browser profiles that killed programs left (they still hold
// their sessions' cookies), once: after the first answer, so that the
// listing of the temporary folder, which grows with it, does not compete
// with the start, or as the program begins to end. A browser opened
// meanwhile makes a locked folder of its own that the sweep leaves alone;
// the pool finishes the job before the program ends.
class StaleBrowserSweep {
 public:
  explicit StaleBrowserSweep(async::Runtime& runtime) : runtime_(runtime) {}
  void start() {
    std::call_once(started_, [this] {
      (void)runtime_.submit_blocking([] { return platform::remove_stale_browser_folders(); });
    });
  }

 private:
  async::Runtime& runtime_;
  std::once_flag started_;
};

// The steps both shells take, in order: end signals become an orderly
// exit; the identifier is checked and the data folder made owner-only
// before anything (the window included) creates a file; the shell's front
// is made; set-up; the shell's loop; the orderly shutdown of the background
// tasks and the database; a restart if asked, unless a command asked for the
// exit.
int run_shell(char** argv, CommandTable table, const ProcessConfig& config, const std::function<Front()>& make_front) {
  // A reader of standard output that went away must not end the process
  // before its orderly shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives through the shutdown below: a further signal changes nothing.
  ShutdownSignals signals;

  auto data_folder = prepare_data_folder(config.identifier);
  if (!data_folder) return fail_setup(data_folder.error());
  if (auto origins = apply_test_service_origins(); !origins) return fail_setup(origins.error());
  Front front = make_front();

  // A command may end the program as an end signal would (an update's
  // installer takes over).
  auto exit_request = std::make_shared<ExitRequest>(&request_orderly_exit);
  LoopEnd end = LoopEnd::exit;
  {
    async::Runtime runtime;
    Dispatcher dispatcher(std::move(table), runtime, AppHandle(front.emitter, exit_request));
    if (front.before_setup) front.before_setup(dispatcher, *data_folder);

    auto state = setup_application(SetupInputs{config.identifier, *data_folder, std::nullopt, credential_store()},
                                   runtime);
    if (!state) {
      runtime.stop();
      return fail_setup(state.error());
    }
    dispatcher.manage(*state);

    auto sweep = std::make_shared<StaleBrowserSweep>(runtime);
    if (front.after_first_answer) {
      front.after_first_answer([sweep] { sweep->start(); });
    } else {
      sweep->start();
    }
    end = front.serve(dispatcher, signals.fd());
    sweep->start();
    dispatcher.close();

    shutdown_storage(runtime, *state);
    runtime.stop();
  }
  if (auto code = exit_request->code()) return *code;
  if (end == LoopEnd::restart) {
    restart_program(argv);
    return kFatalExitStatus;
  }
  return 0;
}

Front window_front(WindowShell& window) {
  return Front{
      window.emitter(),
      // The window exists (its page loading) before set-up; the page's calls
      // are delivered by the loop, so none runs before the state is managed.
      [&window](Dispatcher& dispatcher, const std::filesystem::path& data_folder) {
        window.create_window(dispatcher, data_folder / "webview");
      },
      [&window](Dispatcher&, int stop_fd) { return window.run_loop(stop_fd); },
      nullptr,
  };
}

Front headless_front() {
  auto output = std::make_shared<HeadlessOutput>(stdout);
  return Front{
      output,
      nullptr,
      // A signal ends the input: nothing new is read, the calls not started
      // are answered as cancelled, those running are waited for, and the
      // orderly shutdown follows.
      [output](Dispatcher& dispatcher, int stop_fd) {
        serve_headless(HeadlessInput{STDIN_FILENO, stop_fd}, output, dispatcher);
        return LoopEnd::exit;
      },
      [output](std::function<void()> hook) { output->after_first_answer(std::move(hook)); },
  };
}

}  // namespace

int run(int argc, char** argv, CommandTable table, const ConfigurationProducer& configuration,
        const WindowShellLoader& load_window) {
  auto mode = parse_mode(argc, argv);
  if (!mode) return kUsageExitStatus;
  auto config = produce_configuration(configuration);
  if (!config) return config.error();
  if (*mode == Mode::version) {
    std::printf("morvane %s\n", config->version.c_str());
    return 0;
  }
  if (*mode == Mode::headless) return run_shell(argv, std::move(table), *config, headless_front);
  // Outlives the shell's run: the window's code and state live in it.
  std::unique_ptr<WindowShell> window;
  return run_shell(argv, std::move(table), *config, [&] {
    window = open_window(load_window);
    return window ? window_front(*window) : headless_front();
  });
}

}  // namespace morvane::app
