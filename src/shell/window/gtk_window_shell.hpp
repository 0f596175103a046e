#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/process_entry.hpp"
#include "shell/asset_table_data.hpp"
#include "shell/shell_commands.hpp"

namespace morvane::shell {

struct WindowShellOptions {
  AssetTableData assets;
  ShellServices services;
};

// The desktop window: GTK 3 with one WebKit view showing the embedded front
// end from "morvane://localhost/". Everything here runs on the GTK main
// thread except `emitter()`'s events and `post`, which may come from any.
class GtkWindowShell : public app::WindowShell {
 public:
  explicit GtkWindowShell(WindowShellOptions options);
  ~GtkWindowShell() override;

  bool open_display() override;
  std::shared_ptr<app::EventEmitter> emitter() override;
  void create_window(app::Dispatcher& dispatcher, std::optional<std::filesystem::path> web_data_folder) override;
  app::LoopEnd run_loop(int stop_fd) override;

  // Runs `task` on the GTK main loop.
  void post(std::function<void()> task);
  // Closes the window without asking the page; the loop then ends.
  void destroy_window();
  // Asks to close as the desktop's close button does: the page decides.
  void request_close();
  // Writes the visible page as a PNG; `done` gets whether it worked.
  void snapshot_png(std::filesystem::path file, std::function<void(bool)> done);
  // The window's current size in logical pixels.
  std::pair<int, int> window_size() const;

  // The GTK side, kept out of this header.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::shell
