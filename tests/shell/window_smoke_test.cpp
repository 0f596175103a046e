// The real window under a private X server: the page loads from the
// embedded table, the bridge answers, an event reaches the page, and the
// page is captured to build/<dir>/tests/shell/window_smoke.png; closing
// asks the page, which then closes the window. The real program opens on a
// new data folder ready to chat and takes a file dragged onto its window.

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
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <brotli/encode.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "shell/window/gtk_window_shell.hpp"
#include "support/private_x_server.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::shell {
// Declared outside the unnamed namespace below, because a declaration in there would name a
// different function, local to this test, and the link would fail.
AssetTableData fixture_asset_data();
}

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// Closes the window should a test not end its loop within 20 s.
class LoopBound {
 public:
  // The timer holds a pointer to this object, which is why copying is deleted. The shell must
  // outlive it, so tests declare the bound after the shell.
  explicit LoopBound(GtkWindowShell& shell) : shell_(shell) {
    source_ = g_timeout_add_seconds(20, [](gpointer data) -> gboolean {
      auto* self = static_cast<LoopBound*>(data);
      self->reached_ = true;
      self->shell_.destroy_window();
      return G_SOURCE_REMOVE;
    }, this);
  }
  ~LoopBound() {
    // A timer that has fired already removed itself by returning G_SOURCE_REMOVE; removing its id
    // again would make GLib complain.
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

// What the callbacks saw while the loop ran, checked after it ends. The optionals keep "never
// happened" apart from a wrong value.
struct Observed {
  std::optional<nlohmann::json> ready;
  std::optional<nlohmann::json> event_payload;
  std::optional<bool> snapshot_written;
  std::pair<int, int> size;
  bool close_seen = false;
  bool timed_out = false;
};

// Changes this process's own environment, so it has to run before the toolkit opens its display.
void use_display(const std::string& display) {
  for (const auto& [name, value] : morvane::testing::window_environment(display)) {
    // An empty value means the variable must be absent, not set to an empty string.
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

using morvane::testing::find_program;
using morvane::testing::private_display;

// The page drives this test. It calls the echo command and reports through fixture_page_ready,
// which emits an event; the page hands that event back through fixture_event_seen, which starts
// the capture; the finished capture requests the close, and the page answers that with
// fixture_close_seen. A broken link in this chain leaves the loop running until the 20 s timer
// ends it.
TEST(WindowSmokeTest, PageLoadsInvokesAnswersAndReceivesAnEvent) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  const fs::path shot = fs::path(MORVANE_BINARY_DIR) / "tests/shell/window_smoke.png";
  // A picture from an earlier run would otherwise satisfy the file check at the end.
  fs::remove(shot);

  GtkWindowShell shell(WindowShellOptions{fixture_asset_data(), ShellServices{}});
  ASSERT_TRUE(shell.open_display());

  Observed observed;
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::CommandTable table;
  // Events emitted on this handle travel through the shell's emitter to the page.
  app::AppHandle app(shell.emitter());
  // The page sends "ping", so the answer it later reports back is "echo:ping".
  table.add(app::sync_command(
      "fixture_echo", [](std::string text) -> std::expected<std::string, std::string> { return "echo:" + text; },
      app::page_arg<std::string>("text")));
  table.add(app::sync_command(
      "fixture_page_ready",
      [&](nlohmann::json echo, bool maximized, bool eval_blocked, std::string origin) -> std::expected<void, std::string> {
        // Kept as one object, so a single comparison checks the whole report.
        observed.ready = nlohmann::json{{"echo", echo}, {"maximized", maximized}, {"evalBlocked", eval_blocked},
                                        {"origin", origin}};
        observed.size = shell.window_size();
        // Emitted only after the page has called in, when its script is known to be running.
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
          // The timer callback is a plain function pointer without captures, so its two pointers
          // come in a heap pair. It fires once, copies them out and frees the pair before the
          // capture starts.
          auto* args = static_cast<std::pair<GtkWindowShell*, Observed*>*>(data);
          auto [window, seen] = *args;
          delete args;
          // The close is requested from the completion callback, so the window cannot go away
          // before the capture has reported its result.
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
  // The table is moved in here, so commands have to be added before this line.
  app::Dispatcher dispatcher(std::move(table), runtime, app);

  shell.create_window(dispatcher, std::nullopt);
  // Unlike the pair of the capture timer, this one is freed by the destroy notify below. GLib runs
  // that both when the timer fires and when it is removed early, so the callback must not delete
  // the pair itself.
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
  // After a timeout the source is already gone and its id no longer valid.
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
  // An optional that was never set also differs from true, so a capture that never finished fails
  // here too.
  EXPECT_EQ(observed.snapshot_written, true);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
  EXPECT_TRUE(observed.close_seen) << "a close request goes to the page, which closes the window itself";
}

// With no script to answer the close request, the shell has to close the window by itself. The
// test passes if the loop ends before the 20 s bound steps in.
TEST(WindowSmokeTest, APageThatCannotDecideDoesNotKeepTheWindowOpen) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window smoke test needs it";
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());

  // A front end whose entry page has no script, so nobody hears the request.
  const AssetTableData fixture = fixture_asset_data();
  // Takes the fixture's compressed about page as it is and serves it under the path of the entry
  // page.
  std::vector<EmbeddedAsset> assets;
  for (const auto& asset : fixture.assets) {
    if (asset.path == "/about.html") assets.push_back(EmbeddedAsset{"/index.html", "text/html", asset.compressed});
  }
  // If the fixture lost its about page, the table would be empty and the test would say nothing
  // about a page without a script.
  ASSERT_EQ(assets.size(), 1u);

  GtkWindowShell shell(WindowShellOptions{AssetTableData{assets, {}}, ShellServices{}});
  ASSERT_TRUE(shell.open_display());
  async::Runtime runtime(async::RuntimeOptions{1, 1});
  app::Dispatcher dispatcher(app::CommandTable{}, runtime, app::AppHandle(shell.emitter()));
  shell.create_window(dispatcher, std::nullopt);

  // The request waits 1.5 s so that the page has time to load first. The timer is set before the
  // loop starts and fires from within it.
  g_timeout_add(1500, [](gpointer data) -> gboolean {
    static_cast<GtkWindowShell*>(data)->request_close();
    return G_SOURCE_REMOVE;
  }, &shell);
  LoopBound bound(shell);
  (void)shell.run_loop(-1);
  EXPECT_FALSE(bound.reached()) << "the close request was left to a page that cannot answer it";
}

// A window of the test's own that offers one file for dragging.
class DragSource {
 public:
  DragSource(std::string uri, int x, int y) : uri_(std::move(uri)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Without a frame the window covers just the 160 x 160 area at the given position, which lets
    // the test aim at it by screen coordinates.
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 160, 160);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    // GTK builds its own target list from the entry, so a local variable is enough; the cast is
    // there because the field is not const.
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(window_, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(window_, "drag-data-get", G_CALLBACK(on_data_get), this);
    gtk_widget_show_all(window_);
  }
  // Destroying the widget also drops the signal handler that points to this object.
  ~DragSource() { gtk_widget_destroy(window_); }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const std::string& uri = static_cast<DragSource*>(self)->uri_;
    // GTK expects an array ended by a null pointer and copies the text into the selection.
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  }

  std::string uri_;
  GtkWidget* window_ = nullptr;
};

// The program under test, whose output is read while the test waits.
morvane::app::testing::ChildProcess* running_program = nullptr;

// Runs the toolkit's events of this process for about `ms` milliseconds.
void pump(int ms) {
  // Handles all waiting events without blocking, then spends about 5 ms on the program's output or
  // asleep, so the loop does not spin. The total can run past `ms` when a handler takes long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (running_program != nullptr) running_program->drain_output(std::chrono::milliseconds(5));
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A pointer drag from one point of the screen to another, as a person's
// hand would make it: press, small moves past the drag threshold, release.
void drag_pointer(Display* display, std::pair<int, int> from, std::pair<int, int> to) {
  // Xlib buffers requests, hence the flush after each step. The pumps between them let this
  // process's own drag source see the press and the moves; without them GTK would not start the
  // drag.
  XTestFakeMotionEvent(display, -1, from.first, from.second, CurrentTime);
  XFlush(display);
  pump(100);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  pump(100);
  // Multiplying before dividing makes the last step land exactly on the target. From (1460, 460)
  // to (640, 420), step 1 gives (1440, 459), step 20 gives (1050, 440) and step 40 gives (640,
  // 420).
  constexpr int kSteps = 40;
  for (int step = 1; step <= kSteps; ++step) {
    const int x = from.first + (to.first - from.first) * step / kSteps;
    const int y = from.second + (to.second - from.second) * step / kSteps;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    pump(30);
  }
  // Leaves the receiving window time to react to the last move before the button goes up.
  pump(300);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Returns without pumping: the caller has to keep handling events, or the drop's request for
  // data stays unanswered.
  XFlush(display);
}

// A file that does not exist yet reads as an empty string, so polling may start before the program
// has written anything.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page's text once `ready` holds for it, else the last text seen.
std::string page_text_when(const fs::path& file, const std::function<bool(const std::string&)>& ready,
                           std::chrono::seconds bound) {
  // Returning in time does not prove that `ready` held, so callers check the text again, and a
  // failure message can show the last state. Waiting through pump also keeps drags and clipboard
  // requests of this process served.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(file);
    if (ready(text)) return text;
    pump(100);
  }
  return text;
}

bool mentions_not_found(std::string text) {
  // The unsigned char parameter matters: the page text may hold UTF-8, and passing a negative char
  // to tolower is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("not found") != std::string::npos;
}

// Why a test of the real program's window cannot run here, or nothing.
std::optional<std::string> program_window_unavailable() {
  if (!find_program("Xvfb")) return "Xvfb is not installed; the window smoke test needs it";
  const AssetTableData frontend = frontend_asset_data();
  // A script named /assets/index-*.js marks an embedded front end; without it there is no chat for
  // these tests to drive.
  const bool built = std::any_of(frontend.assets.begin(), frontend.assets.end(), [](const EmbeddedAsset& asset) {
    return asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js");
  });
  if (!built) return "this build embeds the fixture page instead of the front end";
  return std::nullopt;
}

// Drives the program as a separate process and sees it only from outside: through the page text it
// writes to a file, the pointer, and its exit code.
TEST(WindowSmokeTest, TheProgramOpensANewDataFolderReadyToChatAndTakesAFileDraggedOntoItsWindow) {
  if (const auto why = program_window_unavailable()) GTEST_SKIP() << *why;
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());
  // The drag source is a GTK window of this process, so the toolkit is needed here as well as in
  // the program.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char folder_template[] = "/tmp/morvane-window-smoke-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder(folder_template);
  const fs::path page_text = folder / "page.txt";
  const fs::path dropped = folder / "dropped-notes.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(dropped) << "Dropped through the window.\n";

  // The real program on a new data folder: every command the page calls is
  // its own.
  auto env = morvane::testing::window_environment(private_display());
  env.emplace_back("XDG_DATA_HOME", (folder / "data").string());
  env.emplace_back("MORVANE_TEST_CREDENTIAL_STORE", "memory");
  // The path the test polls for the page's text.
  env.emplace_back("MORVANE_TEST_PAGE_TEXT", page_text.string());
  morvane::app::testing::ChildProcess program(morvane::app::testing::kProgram, {}, env);
  ASSERT_TRUE(program.started());
  // From here on pump also reads the program's output; the pointer must be reset before the
  // program object goes away.
  running_program = &program;

  const std::string first = page_text_when(
      page_text,
      [](const std::string& text) {
        return text.find("What should we do?") != std::string::npos && text.find("New task") != std::string::npos;
      },
      std::chrono::seconds(40));
  // The wait demanded both texts at once; checking them one by one tells which was missing.
  EXPECT_NE(first.find("What should we do?"), std::string::npos) << "the chat is not ready:\n" << first;
  EXPECT_NE(first.find("New task"), std::string::npos) << first;
  EXPECT_EQ(first.find("Select or create a task."), std::string::npos) << first;
  EXPECT_FALSE(mentions_not_found(first)) << first;

  {
    // The program's window sits at the screen's origin (no window manager);
    // the source beside it on the right.
    DragSource source("file://" + dropped.string(), 1380, 380);
    // Gives the source window time to appear before the pointer presses on it.
    pump(500);
    // The start is the middle of the source: 1380 + 80 and 380 + 80. The end lies inside the
    // program's 1280 x 720 window, 100 px to the left of the source at its nearest edge.
    drag_pointer(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), {1460, 460}, {640, 420});
    const std::string after = page_text_when(
        page_text, [](const std::string& text) { return text.find("dropped-notes.txt") != std::string::npos; },
        std::chrono::seconds(15));
    EXPECT_NE(after.find("dropped-notes.txt"), std::string::npos) << "the dropped file is not attached:\n" << after;
    EXPECT_FALSE(mentions_not_found(after)) << after;
  }

  // The title bar's Close (46 px wide, at the window's top right): the page
  // finds nothing unsaved and closes the window, which ends the program.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // 1280 - 23 is 1257, the middle of the 46 px button.
  XTestFakeMotionEvent(display, -1, 1280 - 23, 18, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  running_program = nullptr;
  const std::optional<int> closed = program.wait_exit(std::chrono::seconds(30));
  // Fails both for a non-zero exit code and for a program still running after 30 s.
  EXPECT_EQ(closed, 0) << "the window did not close from its title bar:\n" << program.stderr_text();
  // Ends a program that ignored the button, so that it is not left writing to the folder removed
  // below.
  if (!closed) {
    program.signal(SIGTERM);
    (void)program.wait_exit(std::chrono::seconds(30));
  }
  fs::remove_all(folder);
}

// The clipboard of the test's own process: it owns the selection and hands
// out `data` for `target` while the test's events run.
class ClipboardOwner {
 public:
  // Only announces the target here; the bytes are handed over in on_get whenever another program
  // pastes. GTK keeps `this` for that call, so the object cannot be copied.
  ClipboardOwner(const char* target, std::string data) : data_(std::move(data)) {
    GtkTargetEntry entry{const_cast<gchar*>(target), 0, 0};
    clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    owned_ = gtk_clipboard_set_with_data(clipboard_, &entry, 1, on_get, nullptr, this) == TRUE;
  }
  ~ClipboardOwner() {
    // Gives the selection up, so that no later request reaches on_get with a destroyed object.
    if (owned_) gtk_clipboard_clear(clipboard_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  bool owned() const { return owned_; }

 private:
  static void on_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer self) {
    const std::string& data = static_cast<ClipboardOwner*>(self)->data_;
    // The 8 is the unit size in bits: the data goes out as plain bytes, with its length given, so
    // zero bytes inside a PNG survive.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(data.data()), static_cast<gint>(data.size()));
  }

  std::string data_;
  GtkClipboard* clipboard_ = nullptr;
  bool owned_ = false;
};

// Ctrl+V as the keyboard sends it, to the window under the pointer.
void press_paste(Display* display) {
  // XTest sends key codes, which depend on the server's key map, so they are looked up from the
  // key symbols.
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, v, True, CurrentTime);
  XTestFakeKeyEvent(display, v, False, CurrentTime);
  // Control goes up last, so that V is pressed and released while it is held, and no key stays
  // down for later input.
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XFlush(display);
}

// A 1 x 1 PNG.
std::string tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
  // The colour reads as red, green, blue, alpha; the pixbuf has no alpha channel, so the last byte
  // has no effect.
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  // If encoding fails the result is an empty string, and freeing the null buffer does nothing.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) == TRUE) png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

std::size_t files_in(const fs::path& folder) {
  // With the error code overloads a missing folder gives 0 instead of an exception, so the
  // caller's expectation fails with its message.
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// Pastes twice into the same composer: image bytes, which must be stored as an upload, then a file
// URI, which must show up under the file's own name.
TEST(WindowSmokeTest, CtrlVInTheComposerAttachesAPastedImageAndPastedFiles) {
  if (const auto why = program_window_unavailable()) GTEST_SKIP() << *why;
  ASSERT_FALSE(private_display().empty()) << "Xvfb did not report a display";
  use_display(private_display());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  char folder_template[] = "/tmp/morvane-window-paste-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder(folder_template);
  const fs::path page_text = folder / "page.txt";
  const fs::path temp = folder / "tmp";
  fs::create_directories(temp);
  const fs::path copied = folder / "pasted-notes.txt";
  std::ofstream(copied) << "Pasted through the window.\n";

  auto env = morvane::testing::window_environment(private_display());
  env.emplace_back("XDG_DATA_HOME", (folder / "data").string());
  env.emplace_back("MORVANE_TEST_CREDENTIAL_STORE", "memory");
  env.emplace_back("MORVANE_TEST_PAGE_TEXT", page_text.string());
  // Moves the program's temporary files into the test folder, so the uploads counted below are
  // this run's alone.
  env.emplace_back("TMPDIR", temp.string());
  morvane::app::testing::ChildProcess program(morvane::app::testing::kProgram, {}, env);
  ASSERT_TRUE(program.started());
  running_program = &program;

  const std::string first = page_text_when(
      page_text, [](const std::string& text) { return text.find("What should we do?") != std::string::npos; },
      std::chrono::seconds(40));
  // Stops here on failure, since without a ready chat there is no composer to paste into.
  ASSERT_NE(first.find("What should we do?"), std::string::npos) << "the chat is not ready:\n" << first;

  // The composer has the focus from the start; the keys go to the window
  // under the pointer.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The middle of the 1280 x 720 window.
  XTestFakeMotionEvent(display, -1, 640, 360, CurrentTime);
  XFlush(display);
  pump(500);
  {
    ClipboardOwner image("image/png", tiny_png());
    ASSERT_TRUE(image.owned());
    pump(200);
    press_paste(display);
    // This wait also delivers the paste: its pumps run on_get when the program asks for the
    // clipboard. The owner must therefore stay in scope until the text has appeared.
    const std::string after = page_text_when(
        page_text, [](const std::string& text) { return text.find("pasted-image") != std::string::npos; },
        std::chrono::seconds(15));
    EXPECT_NE(after.find("pasted-image"), std::string::npos) << "the pasted image is not attached:\n" << after;
    EXPECT_EQ(files_in(temp / "morvane-varrel-uploads"), 1u) << "the pasted image was not stored as an upload";
  }
  {
    // Lines of a URI list end in a carriage return and a line feed.
    ClipboardOwner files("text/uri-list", "file://" + copied.string() + "\r\n");
    ASSERT_TRUE(files.owned());
    pump(200);
    press_paste(display);
    const std::string after = page_text_when(
        page_text, [](const std::string& text) { return text.find("pasted-notes.txt") != std::string::npos; },
        std::chrono::seconds(15));
    EXPECT_NE(after.find("pasted-notes.txt"), std::string::npos) << "the pasted file is not attached:\n" << after;
  }

  running_program = nullptr;
  // This test ends the program by signal and asks only that it exits; the exit code is not
  // checked.
  program.signal(SIGTERM);
  const std::optional<int> ended = program.wait_exit(std::chrono::seconds(30));
  EXPECT_TRUE(ended.has_value()) << program.stderr_text();
  fs::remove_all(folder);
}

std::string brotli(std::string_view bytes) {
  // Starts with room for the worst case; the encoder then sets `size` to the bytes really used,
  // and the string is cut to that. A failed run gives an empty string.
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
  // The `ask` helper turns a refusal into an object with a `refused` field, so one denied command
  // does not stop the script before it reports. The restart comes after the awaited report, so the
  // loop cannot end before the report has arrived.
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
  // The page and script strings are declared before the shell and so outlive it.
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
  // Tells a restart asked for by the page from an ordinary close of the window.
  EXPECT_EQ(end, app::LoopEnd::restart);
  ASSERT_TRUE(report) << "the page did not report";
  EXPECT_EQ(report->at("title"), "Morvane");
  EXPECT_EQ(report->at("innerSize"), (nlohmann::json{{"width", 1280}, {"height", 720}}));
  EXPECT_EQ(report->at("decorated"), false);
  EXPECT_EQ(report->at("windows"), nlohmann::json::array({"main"}));
  // The queries above were answered while this command was refused, so the grant is checked
  // command by command.
  EXPECT_EQ(report->at("setSize"), (nlohmann::json{{"refused", "Command set_size not allowed by ACL"}}));
}

}  // namespace
}  // namespace morvane::shell
