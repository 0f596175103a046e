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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "shell/window/gtk_window_shell.hpp"
#include "support/private_x_server.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::shell {
AssetTableData fixture_asset_data();
}

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// Closes the window should a test not end its loop within 20 s.
class LoopBound {
 public:
  explicit LoopBound(GtkWindowShell& shell) : shell_(shell) {
    source_ = g_timeout_add_seconds(20, [](gpointer data) -> gboolean {
      auto* self = static_cast<LoopBound*>(data);
      self->reached_ = true;
      self->shell_.destroy_window();
      return G_SOURCE_REMOVE;
    }, this);
  }
  ~LoopBound() {
    if (!reached_) g_source_remove(source_);
  }
  LoopBound(const LoopBound&) = delete;
  LoopBound& operator=(const LoopBound&) = delete;
  bool reached() const { return reached_; }

 private:
  GtkWindowShell& shell_;
  guint source_ = 0;
  bool reached_ = false;
};

struct Observed {
  std::optional<nlohmann::json> ready;
  std::optional<nlohmann::json> event_payload;
  std::optional<bool> snapshot_written;
  std::pair<int, int> size;
  bool close_seen = false;
  bool timed_out = false;
};

void use_display(const std::string& display) {
  for (const auto& [name, value] : morvane::testing::window_environment(display)) {
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

using morvane::testing::find_program;
using morvane::testing::private_display;

TEST(WindowSmokeTest, PageLoadsInvokesAnswersAndReceivesAnEvent) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  const fs::path shot = fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_smoke.png";
  fs::remove(shot);

  GtkWindowShell shell(WindowShellOptions{fixture_asset_data(), ShellServices{}});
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

  shell.create_window(dispatcher, std::nullopt);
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
  (void)shell.run_loop(-1);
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

  GtkWindowShell shell(WindowShellOptions{AssetTableData{assets, {}}, ShellServices{}});
  ASSERT_TRUE(shell.open_display());
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::Dispatcher dispatcher(app::CommandTable{}, runtime, app::AppHandle(shell.emitter()));
  shell.create_window(dispatcher, std::nullopt);

  g_timeout_add(1500, [](gpointer data) -> gboolean {
    static_cast<GtkWindowShell*>(data)->request_close();
    return G_SOURCE_REMOVE;
  }, &shell);
  LoopBound bound(shell);
  (void)shell.run_loop(-1);
  EXPECT_FALSE(bound.reached()) << "the close request was left to a page that cannot answer it";
}

TEST(WindowSmokeTest, TheRealFrontEndStartsThroughTheBridgeAndClosesWhenAsked) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  const AssetTableData frontend = frontend_asset_data();
  const bool built = std::any_of(frontend.assets.begin(), frontend.assets.end(), [](const EmbeddedAsset& asset) {
    return asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js");
  });
  if (!built) GTEST_SKIP() << "this build embeds the fixture page instead of the front end";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  const fs::path shot = fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_frontend.png";
  fs::remove(shot);
  GtkWindowShell shell(WindowShellOptions{frontend, ShellServices{}});
  ASSERT_TRUE(shell.open_display());

  struct Seen {
    bool started = false;
    bool conversation_created = false;
    std::optional<bool> snapshot_written;
    bool timed_out = false;
    GtkWindowShell* window = nullptr;
  } seen;
  seen.window = &shell;
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::CommandTable table;
  table.add(app::sync_command("start_application_services", [&]() -> std::expected<void, std::string> {
    seen.started = true;
    return {};
  }));
  // Just enough of the conversation commands for the chat view to open its
  // first, empty conversation.
  using JsonAnswer = std::expected<nlohmann::json, std::string>;
  table.add(app::sync_command("list_conversations", []() -> JsonAnswer { return nlohmann::json::array(); }));
  table.add(app::sync_command("list_process_runs", []() -> JsonAnswer { return nlohmann::json::array(); }));
  table.add(app::sync_command("list_workspace_files", []() -> JsonAnswer { return nlohmann::json::array(); }));
  table.add(app::sync_command("create_conversation", [&]() -> JsonAnswer {
    if (!seen.conversation_created) {
      seen.conversation_created = true;
      // Once the page has had time to show the chat view, capture it and ask
      // to close: the front end's title bar decides, and closes the window.
      g_timeout_add(1500, [](gpointer data) -> gboolean {
        auto* state = static_cast<Seen*>(data);
        state->window->snapshot_png(fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_frontend.png", [state](bool ok) {
          state->snapshot_written = ok;
          state->window->request_close();
        });
        return G_SOURCE_REMOVE;
      }, &seen);
    }
    const nlohmann::json summary = {{"id", "c1"}, {"title", "New Conversation"}, {"lastActivity", "2026-01-01T00:00:00Z"},
                                    {"preview", ""}, {"status", "completed"}, {"pinned", false},
                                    {"hiddenFromThreads", false}, {"tags", nlohmann::json::array()}};
    return nlohmann::json{{"conversation", summary}, {"messages", nlohmann::json::array()},
                          {"runs", nlohmann::json::array()}, {"steps", nlohmann::json::array()}};
  }));
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle(shell.emitter()));
  shell.create_window(dispatcher, std::nullopt);
  const guint timeout = g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
    auto* state = static_cast<Seen*>(data);
    state->timed_out = true;
    state->window->destroy_window();
    return G_SOURCE_REMOVE;
  }, &seen);
  (void)shell.run_loop(-1);
  if (!seen.timed_out) g_source_remove(timeout);

  EXPECT_TRUE(seen.started) << "the front end never called the back end: not served, blocked by its policy, or no bridge";
  EXPECT_TRUE(seen.conversation_created) << "the chat view did not open a first conversation";
  EXPECT_EQ(seen.snapshot_written, true);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
  EXPECT_FALSE(seen.timed_out) << "the window did not close when asked";
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  const bool done = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(done ? size : 0);
  return out;
}

TEST(WindowSmokeTest, ThePageQueriesItsWindowAndARestartEndsTheLoopForOne) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  // A page that asks its window a few things, tries a command outside the
  // grant, reports, and asks for a restart.
  const std::string page = brotli(R"(<!doctype html><html><body><script src="/queries.js"></script></body></html>)");
  const std::string script = brotli(R"JS(
(async () => {
  const bridge = window.__morvane;
  const ask = (cmd) => bridge.invoke(cmd, {}).catch((error) => ({ refused: error }));
  const report = {
    title: await ask("plugin:window|title"),
    innerSize: await ask("plugin:window|inner_size"),
    decorated: await ask("plugin:window|is_decorated"),
    windows: await ask("plugin:window|get_all_windows"),
    setSize: await ask("plugin:window|set_size"),
  };
  await bridge.invoke("fixture_report", { report });
  await bridge.process.restart();
})();
)JS");
  const EmbeddedAsset assets[] = {{"/index.html", "text/html", page}, {"/queries.js", "text/javascript", script}};
  GtkWindowShell shell(WindowShellOptions{AssetTableData{assets, {}}, ShellServices{}});
  ASSERT_TRUE(shell.open_display());

  std::optional<nlohmann::json> report;
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::CommandTable table;
  table.add(app::sync_command(
      "fixture_report",
      [&](nlohmann::json sent) -> std::expected<void, std::string> {
        report = std::move(sent);
        return {};
      },
      app::page_arg<nlohmann::json>("report")));
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle(shell.emitter()));
  shell.create_window(dispatcher, std::nullopt);
  LoopBound bound(shell);
  const app::LoopEnd end = shell.run_loop(-1);

  EXPECT_FALSE(bound.reached());
  EXPECT_EQ(end, app::LoopEnd::restart);
  ASSERT_TRUE(report) << "the page did not report";
  EXPECT_EQ(report->at("title"), "Morvane");
  EXPECT_EQ(report->at("innerSize"), (nlohmann::json{{"width", 1280}, {"height", 720}}));
  EXPECT_EQ(report->at("decorated"), false);
  EXPECT_EQ(report->at("windows"), nlohmann::json::array({"main"}));
  EXPECT_EQ(report->at("setSize"), (nlohmann::json{{"refused", "Command set_size not allowed by ACL"}}));
}

}  // namespace
}  // namespace morvane::shell
