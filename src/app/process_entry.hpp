#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "app/event_emitter.hpp"
#include "app/process_config.hpp"

namespace morvane::app {

class Dispatcher;

// How a shell's loop ended: the process exits, or starts itself again once
// the orderly shutdown is done.
enum class LoopEnd { exit, restart };

// The desktop window, a module the program loads only when it opens one;
// the core knows it only through these steps, taken in this order on the
// main thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Connects to the display; false when there is none.
  virtual bool open_display() = 0;
  // Where events for the page go; valid before the window exists.
  virtual std::shared_ptr<EventEmitter> emitter() = 0;
  // Creates the window "main" (its page starts loading); calls from the
  // page go to `dispatcher`, which outlives the window. The web view keeps
  // its storage in `web_data_folder` (made owner-only here), or nowhere.
  virtual void create_window(Dispatcher& dispatcher, std::optional<std::filesystem::path> web_data_folder) = 0;
  // Runs the event loop until the window is gone. Once `stop_fd` becomes
  // readable (an end signal) the window closes without asking the page.
  virtual LoopEnd run_loop(int stop_fd) = 0;
};

// Loads the window shell when a window is to open; nothing (the reason said
// on standard error) when it cannot be loaded.
using WindowShellLoader = std::function<std::unique_ptr<WindowShell>()>;

// Produces the built-in configuration; run on a thread of its own.
using ConfigurationProducer = std::function<ProcessConfig()>;

// The program: `--version` prints "morvane {version}"; `--headless`, or no
// window shell, or no display (said on standard error) runs the headless
// shell on standard input until its end or SIGTERM, SIGINT or SIGHUP;
// otherwise the window "main" is created and its loop runs until it is
// closed or one of those signals comes. Both shells take the same steps:
// the data folder first, then set-up, then the loop, then the orderly
// shutdown, and a restart when the page asked for one. Returns the exit
// status; a failed set-up ends with the quality line "Failed to setup app:
// {}" and status 101.
int run(int argc, char** argv, CommandTable table, const ConfigurationProducer& configuration,
        const WindowShellLoader& load_window = nullptr);

}  // namespace morvane::app
