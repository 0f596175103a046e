// The real window under a private X server: the page loads from the
// embedded table, the bridge answers, an event reaches the page, and the
// page is captured to build/<dir>/tests/shell/window_smoke.png; closing
// asks the page, which then closes the window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "shell/gtk_window_shell.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::shell {
AssetTableData fixture_asset_data();
}

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// An X server on a display it picks itself; stopped with the test.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test program, whatever way it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (::poll(&wait, 1, 200) <= 0) continue;
      char buffer[16];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Observed {
  std::optional<nlohmann::json> ready;
  std::optional<nlohmann::json> event_payload;
  std::optional<bool> snapshot_written;
  std::pair<int, int> size;
  bool close_seen = false;
  bool timed_out = false;
};

// One X server for the whole program: the toolkit connects to its display
// once and keeps that connection until the program ends.
const std::string& private_display() {
  static const std::string display = [] {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) return std::string();
    static PrivateXServer server(*xvfb);
    return server.display();
  }();
  return display;
}

void use_display(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

TEST(WindowSmokeTest, PageLoadsInvokesAnswersAndReceivesAnEvent) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  const fs::path shot = fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_smoke.png";
  fs::remove(shot);

  GtkWindowShell shell(WindowShellOptions{fixture_asset_data(), ShellServices{}, std::nullopt});
  ASSERT_TRUE(shell.open_display());

  Observed observed;
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::CommandTable table;
  app::AppHandle app(shell.emitter());
  table.add(app::sync_command(
      "fixture_echo", [](std::string text) -> std::expected<std::string, std::string> { return "echo:" + text; },
      app::page_arg<std::string>("text")));
  table.add(app::sync_command(
      "fixture_page_ready",
      [&](nlohmann::json echo, bool maximized, bool eval_blocked, std::string origin) -> std::expected<void, std::string> {
        observed.ready = nlohmann::json{{"echo", echo}, {"maximized", maximized}, {"evalBlocked", eval_blocked},
                                        {"origin", origin}};
        observed.size = shell.window_size();
        app.emit_json("fixture-event", R"({"n":7,"text":"hello"})");
        return {};
      },
      app::page_arg<nlohmann::json>("echo"), app::page_arg<bool>("maximized"), app::page_arg<bool>("evalBlocked"),
      app::page_arg<std::string>("origin")));
  table.add(app::sync_command(
      "fixture_event_seen",
      [&](nlohmann::json payload) -> std::expected<void, std::string> {
        observed.event_payload = payload;
        // Let the page paint its last line before the capture.
        g_timeout_add(300, [](gpointer data) -> gboolean {
          auto* args = static_cast<std::pair<GtkWindowShell*, Observed*>*>(data);
          auto [window, seen] = *args;
          delete args;
          window->snapshot_png(fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_smoke.png", [window, seen](bool ok) {
            seen->snapshot_written = ok;
            window->request_close();
          });
          return G_SOURCE_REMOVE;
        }, new std::pair<GtkWindowShell*, Observed*>(&shell, &observed));
        return {};
      },
      app::page_arg<nlohmann::json>("payload")));
  table.add(app::sync_command("fixture_close_seen", [&]() -> std::expected<void, std::string> {
    observed.close_seen = true;
    return {};
  }));
  app::Dispatcher dispatcher(std::move(table), runtime, app);

  shell.create_window(dispatcher);
  auto* bound = new std::pair<GtkWindowShell*, Observed*>(&shell, &observed);
  const guint timeout = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto [window, seen] = *static_cast<std::pair<GtkWindowShell*, Observed*>*>(data);
        seen->timed_out = true;
        window->destroy_window();
        return G_SOURCE_REMOVE;
      },
      bound, [](gpointer data) { delete static_cast<std::pair<GtkWindowShell*, Observed*>*>(data); });
  shell.run_loop();
  if (!observed.timed_out) g_source_remove(timeout);

  EXPECT_FALSE(observed.timed_out) << "the page did not finish within the bound";
  ASSERT_TRUE(observed.ready) << "the page never called back: bridge missing or page not served";
  EXPECT_EQ(*observed.ready, (nlohmann::json{{"echo", "echo:ping"},
                                             {"maximized", false},
                                             {"evalBlocked", true},
                                             {"origin", "morvane://localhost"}}));
  EXPECT_EQ(observed.size, (std::pair<int, int>{1280, 720}));
  ASSERT_TRUE(observed.event_payload) << "the event did not reach the page";
  EXPECT_EQ(*observed.event_payload, (nlohmann::json{{"n", 7}, {"text", "hello"}}));
  EXPECT_EQ(observed.snapshot_written, true);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
  EXPECT_TRUE(observed.close_seen) << "a close request goes to the page, which closes the window itself";
}

TEST(WindowSmokeTest, APageThatCannotDecideDoesNotKeepTheWindowOpen) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  // A front end whose entry page has no script, so nobody hears the request.
  const AssetTableData fixture = fixture_asset_data();
  std::vector<EmbeddedAsset> assets;
  for (const auto& asset : fixture.assets) {
    if (asset.path == "/about.html") assets.push_back(EmbeddedAsset{"/index.html", "text/html", asset.compressed});
  }
  ASSERT_EQ(assets.size(), 1u);

  GtkWindowShell shell(WindowShellOptions{AssetTableData{assets, {}}, ShellServices{}, std::nullopt});
  ASSERT_TRUE(shell.open_display());
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::Dispatcher dispatcher(app::CommandTable{}, runtime, app::AppHandle(shell.emitter()));
  shell.create_window(dispatcher);

  bool timed_out = false;
  g_timeout_add(1500, [](gpointer data) -> gboolean {
    static_cast<GtkWindowShell*>(data)->request_close();
    return G_SOURCE_REMOVE;
  }, &shell);
  auto* bound = new std::pair<GtkWindowShell*, bool*>(&shell, &timed_out);
  const guint timeout = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto [window, flag] = *static_cast<std::pair<GtkWindowShell*, bool*>*>(data);
        *flag = true;
        window->destroy_window();
        return G_SOURCE_REMOVE;
      },
      bound, [](gpointer data) { delete static_cast<std::pair<GtkWindowShell*, bool*>*>(data); });
  shell.run_loop();
  if (!timed_out) g_source_remove(timeout);
  EXPECT_FALSE(timed_out) << "the close request was left to a page that cannot answer it";
}

}  // namespace
}  // namespace morvane::shell
