#pragma once

#include <memory>
#include <string>

#include "app/command_table.hpp"
#include "app/event_emitter.hpp"

namespace morvane::app {

// What the build fixes for the process.
struct ProcessConfig {
  std::string identifier;
  std::string version;
};

class Dispatcher;

// The desktop window, supplied by the program; the core knows it only
// through these steps, taken in this order on the main thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Connects to the display; false when there is none.
  virtual bool open_display() = 0;
  // Where events for the page go; valid before the window exists.
  virtual std::shared_ptr<EventEmitter> emitter() = 0;
  // Creates the window "main" (its page starts loading); calls from the
  // page go to `dispatcher`, which outlives the window.
  virtual void create_window(Dispatcher& dispatcher) = 0;
  // Runs the event loop until the window is gone; SIGTERM and SIGINT close
  // it without asking the page.
  virtual void run_loop() = 0;
};

// The program: `--version` prints "morvane {version}"; `--headless`, or no
// window shell, or no display (said on standard error) runs the set-up and
// the headless shell on standard input until its end or SIGTERM, SIGINT or
// SIGHUP; otherwise the window "main" is created, the set-up runs and the
// window's loop runs until it is closed. Either way the orderly shutdown
// follows. Returns the exit status; a failed set-up ends with the quality
// line "Failed to setup app: {}" and a non-zero status.
int run(int argc, char** argv, CommandTable table, const ProcessConfig& config,
        std::unique_ptr<WindowShell> window = nullptr);

}  // namespace morvane::app
