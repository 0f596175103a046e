/*
 * Runs the application window: a WebKitGTK view that shows the front end and exchanges messages
 * with the dispatcher. Page messages come in through on_message and go to the bridge router, while
 * events go back as scripts run in the view. The page and the images it shows are served through
 * two custom URI schemes. Impl holds the state that the GTK callbacks share, and work from other
 * threads reaches it through run_posted. open_display comes first, then create_window, then
 * run_loop, which returns once the window is destroyed.
 */
#include "shell/window/gtk_window_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data_folder.hpp"
#include "app/dispatcher.hpp"
#include "shell/app_config.hpp"
#include "shell/open_scope.hpp"
#include "shell/opener.hpp"
#include "shell/window/asset_table.hpp"
#include "shell/window/bridge_router.hpp"
#include "shell/window/bridge_script.hpp"
#include "shell/window/content_security_policy.hpp"
#include "shell/window/drop_events.hpp"
#include "shell/window/gtk_clipboard_reader.hpp"
#include "shell/window/gtk_dialog_provider.hpp"
#include "shell/window/page_text_probe.hpp"
#include "shell/window/render_environment.hpp"
#include "shell/window/serve_asset.hpp"
#include "shell/window/shell_permissions.hpp"
#include "utils/log.hpp"

namespace morvane::shell {

namespace {

constexpr const char* kAppScheme = "morvane";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kAppOrigin = "morvane://localhost";
// A picked image larger than this is not shown.
constexpr std::size_t kMaxLocalImageBytes = 64u << 20;

// A development run loads its page from the front end's dev server; a
// release build can never be one.
#if defined(MORVANE_FRONTEND_DEV_SERVER)
#if defined(NDEBUG)
#error "a release build cannot load the front end from a development server"
#endif
constexpr bool kDevelopmentRun = true;
#else
constexpr bool kDevelopmentRun = false;
#endif

// The policy the pages of this run are served under.
const PolicyDirectives& page_policy() { return kDevelopmentRun ? development_policy() : release_policy(); }

// GLib runs the task before this returns when the calling thread owns, or can acquire, the default
// main context; otherwise the task is queued for the loop. Callers must cope with both. The heap
// copy is deleted by the destroy notify in either case.
void run_posted(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The origin of a page the bridge serves: the embedded table, or in a
// development run the dev server.
std::string app_origin() {
  if (!kDevelopmentRun) return kAppOrigin;
  std::string url = app_config().dev_url;
  if (url.ends_with('/')) url.pop_back();
  return url;
}

bool is_app_uri(std::string_view uri) {
  const std::string origin = app_origin();
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                     uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

// "scheme://localhost/..." only.
bool host_is_localhost(WebKitURISchemeRequest* request, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://localhost/";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type,
                  const std::optional<std::string>& policy) {
  // The size is taken before the string is moved away on the next line.
  const auto size = static_cast<gint64>(bytes.size());
  auto* owned = new std::string(std::move(bytes));
  // The bytes are not copied: the GBytes object takes over the heap string and deletes it when its
  // last user lets go. The stream holds the bytes and the response holds the stream, so each local
  // reference is dropped as soon as the next owner has its own.
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // The last, short read sets the stream's fail state but still delivers bytes, which is why
  // gcount() is tested too. A file of 70000 bytes comes in as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked while reading rather than from the file's reported size, so a file that grows
    // meanwhile is caught too. At most one buffer beyond the limit of 67108864 bytes is held
    // before giving up.
    if (bytes.size() > kMaxLocalImageBytes) return std::nullopt;
  }
  return bytes;
}

// The window icon: a 32 x 32 mark in the front end's accent colour.
GdkPixbuf* window_icon() {
  constexpr int kSide = 32;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Rows may be padded beyond 32 * 4 = 128 bytes, so the row offset uses the stride. Each
      // pixel is four bytes: red, green, blue, alpha.
      guchar* p = pixels + y * stride + x * 4;
      // Columns and rows 9 to 22 form a light square of 14 pixels, with a margin of 9 on each
      // side.
      const bool inner = x >= 9 && x < 23 && y >= 9 && y < 23;
      p[0] = inner ? 0xF4 : 0x2B;
      p[1] = inner ? 0xF1 : 0x5C;
      p[2] = inner ? 0xEA : 0xC8;
      p[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace

// GDK measures in logical pixels and the page is given physical ones: 1200 x 800 at scale 2
// becomes 2400 x 1600.
nlohmann::json size_json(int width, int height, int scale) {
  return {{"width", width * scale}, {"height", height * scale}};
}

nlohmann::json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A missing monitor becomes JSON null, so callers can pass on whatever GDK returned. Positions and
// sizes are multiplied by this monitor's own scale, which may differ from the window's.
nlohmann::json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"size", size_json(geometry.width, geometry.height, scale)},
          {"position", position_json(geometry.x, geometry.y, scale)},
          {"scaleFactor", scale},
          {"workArea",
           {{"position", position_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}}};
}

// The window queries the page may call, in physical pixels.
nlohmann::json window_query(GtkWindow* window, WebKitWebView* view, std::string_view name, const nlohmann::json& args) {
  GtkWidget* widget = GTK_WIDGET(window);
  // Null until the window is realized. The state flags then read as unset, and frame and origin as
  // zero, instead of the query failing.
  GdkWindow* surface = gtk_widget_get_window(widget);
  const GdkWindowState state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (name == "inner_size") {
    // The inner size is that of the web view, which is the area the page is laid out in; the
    // window itself stands in only when there is no view.
    GtkWidget* content = view != nullptr ? GTK_WIDGET(view) : widget;
    return size_json(gtk_widget_get_allocated_width(content), gtk_widget_get_allocated_height(content), scale);
  }
  if (name == "outer_size" || name == "outer_position") {
    GdkRectangle frame{};
    if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
    return name == "outer_size" ? size_json(frame.width, frame.height, scale) : position_json(frame.x, frame.y, scale);
  }
  if (name == "inner_position") {
    int x = 0;
    int y = 0;
    if (surface != nullptr) gdk_window_get_origin(surface, &x, &y);
    return position_json(x, y, scale);
  }
  if (name == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
  if (name == "is_closable") return gtk_window_get_deletable(window) != FALSE;
  if (name == "is_decorated") return gtk_window_get_decorated(window) != FALSE;
  if (name == "is_enabled") return gtk_widget_get_sensitive(widget) != FALSE;
  if (name == "is_focused") return gtk_window_is_active(window) != FALSE;
  if (name == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (name == "is_maximizable" || name == "is_resizable") return gtk_window_get_resizable(window) != FALSE;
  if (name == "is_maximized") return gtk_window_is_maximized(window) != FALSE;
  if (name == "is_minimizable") return true;
  if (name == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (name == "is_visible") return gtk_widget_is_visible(widget) != FALSE;
  if (name == "scale_factor") return static_cast<double>(scale);
  if (name == "title") {
    const char* title = gtk_window_get_title(window);
    return title != nullptr ? title : "";
  }
  if (name == "theme") {
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    // g_object_get hands out a copy of the theme name, which is why it is freed below.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name,
                 nullptr);
    // Either sign is enough: the application's dark preference, or a theme name such as
    // Adwaita-dark.
    const bool dark_theme = dark != FALSE || (theme_name != nullptr && std::string_view(theme_name).ends_with("-dark"));
    g_free(theme_name);
    return dark_theme ? "dark" : "light";
  }
  if (name == "get_all_windows") return nlohmann::json::array({kMainWindowLabel});
  if (name == "cursor_position") {
    int x = 0;
    int y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x, y, scale);
  }
  if (name == "current_monitor") {
    return monitor_json(surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr);
  }
  if (name == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor, so the first one stands in. With no monitor at all
    // the answer is null.
    return monitor_json(primary != nullptr ? primary : gdk_display_get_monitor(display, 0));
  }
  if (name == "available_monitors") {
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  }
  if (name == "monitor_from_point") {
    // The reverse of position_json: the page sends physical pixels and GDK wants logical ones, so
    // x = 300 at scale 2 is looked up at 150. A coordinate that is missing or not a number counts
    // as 0.
    const auto coordinate = [&](const char* key) {
      const auto found = args.is_object() ? args.find(key) : args.end();
      return found != args.end() && found->is_number() ? found->get<double>() / scale : 0.0;
    };
    return monitor_json(
        gdk_display_get_monitor_at_point(display, static_cast<int>(coordinate("x")), static_cast<int>(coordinate("y"))));
  }
  // The one name here that changes the window instead of describing it. A window of fixed size is
  // left as it is.
  if (name == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(window) == FALSE) return nullptr;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return nullptr;
  }
  // "activity_name" and "scene_identifier" name parts of mobile systems.
  return nullptr;
}

// Events from any thread, delivered on the main loop to the page if the
// window still exists.
class GtkEventEmitter : public app::EventEmitter {
 public:
  explicit GtkEventEmitter(std::weak_ptr<GtkWindowShell::Impl> impl) : impl_(std::move(impl)) {}
  void emit(std::string_view event, std::string payload_json) override;

 private:
  // Impl owns the emitter, so a strong pointer back would be a cycle that keeps both alive for
  // good.
  std::weak_ptr<GtkWindowShell::Impl> impl_;
};

// State of the one window and the handlers that work on it. Signal handlers get this object as a
// raw pointer, so it has to outlive the widgets; callbacks that run later hold a shared pointer
// instead. window and view are null before create() and again after on_destroy, so code that can
// run outside that span tests them first.
struct GtkWindowShell::Impl : public WindowActions, public std::enable_shared_from_this<GtkWindowShell::Impl> {
  explicit Impl(WindowShellOptions options) : assets(options.assets), services(std::move(options.services)) {}

  AssetTable assets;
  ShellServices services;
  std::shared_ptr<GtkEventEmitter> emitter;
  app::Dispatcher* dispatcher = nullptr;
  // Written into the injected script by make_content_manager and compared with each message by the
  // router, so both must use this same value.
  std::string token = new_bridge_token();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // An owned copy of the latest button press in the view, or null before the first one.
  GdkEvent* last_press = nullptr;
  bool loop_running = false;
  // The page asked to start the program again once the window is gone.
  bool restart_requested = false;
  // The main loop's source for the end signals.
  guint signal_source = 0;
  // Drag state of files over the window.
  DragTracker drag;

  ~Impl() override {
    if (last_press != nullptr) gdk_event_free(last_press);
  }

  // Sends the event without waiting for a result. Events that arrive before the view exists or
  // after it is gone are dropped.
  void emit_now(std::string_view event, const std::string& payload_json) {
    if (view == nullptr) return;
    const std::string script = event_script(event, payload_json);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // WindowActions, on the main thread.
  void minimize() override {
    if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
  }
  void toggle_maximize() override {
    if (window == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }
  nlohmann::json query(std::string_view name, const nlohmann::json& args) override {
    return window != nullptr ? window_query(GTK_WINDOW(window), view, name, args) : nlohmann::json(nullptr);
  }
  void restart() override {
    // Set before the window goes, because run_loop reads it as soon as the main loop has returned.
    restart_requested = true;
    destroy();
  }
  void start_dragging() override {
    if (window == nullptr || last_press == nullptr) return;
    guint button = 0;
    gdouble x_root = 0;
    gdouble y_root = 0;
    // The page's request arrives after the press has been handled and carries no event data. The
    // window manager needs the button, the screen position and the time of a real press to take
    // over the pointer, so they come from the saved event.
    gdk_event_get_button(last_press, &button);
    gdk_event_get_root_coords(last_press, &x_root, &y_root);
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(button), static_cast<gint>(x_root),
                               static_cast<gint>(y_root), gdk_event_get_time(last_press));
  }
  // The page decides; a page without a listener (not loaded, or broken)
  // cannot, and the window closes so that it is never stuck open.
  void request_close() override {
    if (view == nullptr) {
      destroy();
      return;
    }
    const std::string script = event_script(kWindowCloseRequested, "null");
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap pointer passed in below, so it is freed on each way out. Until
          // then it keeps this object alive while the page is answering.
          std::unique_ptr<std::shared_ptr<Impl>> self(static_cast<std::shared_ptr<Impl>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // Only a true from the delivery function leaves the decision to the page. False means
          // nobody listened, undefined that the bridge is not there, and a null value that the
          // script failed; the window closes in all three cases.
          const bool handled = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
          if (!handled) (*self)->destroy();
        },
        new std::shared_ptr<Impl>(shared_from_this()));
  }
  void destroy() override {
    // Not inside the message handler that asked for it.
    auto self = shared_from_this();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& impl = *static_cast<std::shared_ptr<Impl>*>(data);
          // Tested again because the window may have gone between the request and this turn of the
          // loop. A second request therefore finds null and does nothing.
          if (impl->window != nullptr) gtk_widget_destroy(impl->window);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Impl>(self),
        [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
  }
  std::expected<void, std::string> open_url(std::string_view url) override { return shell::open_url(url); }

  // Messages of the page's bridge.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The answer may come long after this handler has returned, so the reply and the context are
    // kept by references of their own. The posted task in answer drops them, so every path has to
    // call answer exactly once, refusals included.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    auto answer = [reply, context](std::string text) {
      // Commands may be answered on another thread, while the JavaScript value has to be made and
      // returned on the main loop.
      run_posted([reply, context, text = std::move(text)] {
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    // Only the app's own top-level page may talk to the back end.
    const char* uri = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
    if (impl->dispatcher == nullptr || uri == nullptr || !is_app_uri(uri) || !jsc_value_is_string(value)) {
      answer(bridge_reply_text(app::error_answer(kBridgeRefused)));
      // TRUE tells WebKit that the reply is handled here, whether it has been sent already or
      // follows later.
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message(text != nullptr ? text : "");
    g_free(text);
    route_bridge_message(message, impl->token, *impl->dispatcher, *impl, std::move(answer));
    return TRUE;
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only this window's view is served, and only under the host localhost; anything else gets the
    // same not-found answer as a missing entry.
    if (webkit_uri_scheme_request_get_web_view(request) != impl->view || !host_is_localhost(request, kAppScheme)) {
      finish_not_found(request);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = serve_asset(impl->assets, path != nullptr ? path : "", page_policy());
    if (!response) {
      finish_not_found(request);
      return;
    }
    finish_bytes(request, std::move(response->bytes), response->content_type, response->policy);
  }

  // Images the user picked this session, and nothing else.
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    auto path = raw != nullptr ? asset_request_path(raw) : std::nullopt;
    auto type = path ? local_image_type(*path) : std::nullopt;
    // The tests for an empty path and type come before allowed(), which dereferences the path. The
    // file is opened only after all of them have passed, and the page cannot tell a refused path
    // from a missing file.
    if (webkit_uri_scheme_request_get_web_view(request) != impl->view || !host_is_localhost(request, kAssetScheme) ||
        !path || !type || !impl->services.picked_assets->allowed(*path)) {
      finish_not_found(request);
      return;
    }
    auto bytes = read_small_file(*path);
    if (!bytes) {
      finish_not_found(request);
      return;
    }
    // An image is no document, so it goes out without a policy header.
    finish_bytes(request, std::move(*bytes), *type, std::nullopt);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Responses belong to loads that were let through earlier. They must be handled before the
    // cast below, which holds only for navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // The type is tested as well as the address: a request for a new window is ignored even when
    // it points into the app, so there is only ever this one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Every decision has to end in use or ignore; returning TRUE then keeps WebKit from applying
    // its default.
    webkit_policy_decision_ignore(decision);
    // A link the user followed out of the app goes to the system's browser.
    if (webkit_navigation_action_is_user_gesture(action) && url_in_open_scope(target)) {
      auto opened = shell::open_url(target);
      if (!opened) log_line("window", "open_url failed: " + opened.error());
    } else {
      log_line("window", "navigation refused: " + target);
    }
    return TRUE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    log_line("window", std::string("page failed to load: ") + (uri != nullptr ? uri : "") + ": " +
                           (error != nullptr ? error->message : ""));
    // FALSE lets WebKit go on to its own error page.
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log_line("window", reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed" : "web process ended");
  }

  // On the main loop, never inside the signal handler. The window goes
  // without asking the page: the process was told to end.
  static gboolean on_end_signal(gint fd, GIOCondition, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    char bytes[16];
    // The source fires for as long as bytes are waiting, so they are all read at once. The loop
    // ends when read() returns 0 or -1, so the descriptor must be non-blocking; a blocking one
    // would hang the main loop here.
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    log_line("window", "end signal or exit request received; closing");
    if (impl->window != nullptr) gtk_widget_destroy(impl->window);
    // The source stays in place because run_loop removes it by its id; removing it here would
    // leave that id stale.
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->last_press != nullptr) gdk_event_free(impl->last_press);
    // GTK's event is valid only during this call, so a copy is kept. FALSE lets the press continue
    // to the page.
    impl->last_press = gdk_event_copy(event);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->request_close();
    // TRUE stops GTK from destroying the window on its own; request_close decides that instead.
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The widgets are going away, so the pointers are cleared before anything else can use them.
    impl->window = nullptr;
    impl->view = nullptr;
    // The window may also be destroyed with no loop running, as in the shell's destructor, and
    // then there is nothing to quit.
    if (impl->loop_running) gtk_main_quit();
  }

  static bool offers_uris(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      // Atoms are interned, so equal names have equal pointers and no text is compared.
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // FALSE leaves drags without files, such as selected text, to WebKit's own handling.
    if (!offers_uris(context)) return FALSE;
    // The first move only asks for the file list; on_drag_data reports "drag-enter" once it has
    // arrived. Later moves are reported at once, without paths.
    if (impl->drag.move(x, y)) {
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
      impl->emit_now(kDragOver, drag_payload(nullptr, x, y));
    }
    // A handler that returns TRUE has to state the action itself, on every motion, or the source
    // shows that no drop is possible here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // False means that no file drag is being tracked, and the signal goes on to WebKit. Otherwise
    // it is stopped by name, because "drag-leave" has no return value that could stop it.
    if (!impl->drag.leave()) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // After the events at hand, so that the drop that may follow comes first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto& self = *static_cast<std::shared_ptr<Impl>*>(data);
          if (self->drag.settle_leave()) self->emit_now(kDragLeave, "null");
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Impl>(impl->shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!offers_uris(context)) return FALSE;
    // Recorded before the data is requested, so that the arriving paths count as a drop and a
    // leave still waiting to be settled is not reported.
    impl->drag.drop(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto event = impl->drag.paths_arrived();
    // Data that this tracker did not wait for belongs to a drag WebKit is handling, so the signal
    // is left to it.
    if (!event) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* raw = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::string list = raw != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(raw), length) : "";
    auto paths = paths_from_uri_list(list);
    if (*event == kDragDrop) {
      // Dropping a file is choosing it, as in the pickers.
      for (const auto& path : paths) impl->services.picked_assets->allow(path);
      // Only a drop ends the transfer; the fetch for "drag-enter" leaves the drag going. The FALSE
      // tells the source not to delete its files.
      gtk_drag_finish(context, TRUE, FALSE, time);
    }
    // The position is the last one that move() or drop() recorded.
    impl->emit_now(*event, drag_payload(&paths, impl->drag.x(), impl->drag.y()));
  }

  WebKitWebContext* make_context(const std::optional<std::filesystem::path>& web_data_folder) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (web_data_folder) {
      const auto data = (*web_data_folder / "data").string();
      const auto cache = (*web_data_folder / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    } else {
      // Without a folder, cookies and site storage live in memory and end with the process.
      manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One local page: no cache of pages or resources beyond what it shows.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered before the view is made, so the first load already finds its handler. No destroy
    // notify is given: the handlers use this object without owning it.
    webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    // Marked as secure so that the images do not count as mixed content in the app's page, which
    // is secure itself. CORS is enabled for the app's scheme alone.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    return context;
  }

  WebKitUserContentManager* make_content_manager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string source = bridge_script(token);
    const std::string pattern = app_origin() + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive unheard. The name
    // after the two colons must equal kBridgeHandlerName.
    g_signal_connect(manager, "script-message-with-reply-received::morvane", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName.data(),
                                                                           nullptr);
    return manager;
  }

  // The window under the view, seen while it is mapped and before the web
  // process draws its first frame.
  static void paint_background(GtkWidget* widget, const std::string& color) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + color + "; }";
    // A colour that GTK cannot parse leaves the theme's background in place.
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr) == TRUE) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }

  void create(app::Dispatcher& target, const std::optional<std::filesystem::path>& web_data_folder) {
    // Kept as a plain pointer, so the dispatcher has to outlive the messages of this window.
    dispatcher = &target;
    const WindowConfig& config = app_config().window;

    WebKitWebContext* context = make_context(web_data_folder);
    WebKitUserContentManager* content = make_content_manager();
    // The context and the content manager can be set only while the view is constructed, so both
    // are finished first. The view takes its own references, and the two made here are dropped
    // right after.
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, kDevelopmentRun);
    // What the page never uses costs memory and surface: off.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // The page draws text, icons and simple transitions; without WebGL it
    // gains nothing from GL compositing, which costs the web process a GL
    // stack (software GL where there is no GPU) and time before its first
    // frame.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDevelopmentRun);

    GdkRGBA background{};
    if (gdk_rgba_parse(&background, config.background_color.c_str()) == TRUE) {
      webkit_web_view_set_background_color(view, &background);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // Connected to the view because presses land on it rather than on the window around it.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // These handlers run ahead of the view's own, so a TRUE or a stopped signal keeps WebKit from
    // treating the files as a page to open. With the setting off, WebKit handles drags itself.
    if (config.drag_drop_enabled) {
      g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
      g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
      g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
    }

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, config.label.c_str());
    paint_background(window, config.background_color);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    GdkPixbuf* icon = window_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    // The container takes over the view's floating reference, so destroying the window releases
    // the view too.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    const std::string start = kDevelopmentRun ? app_config().dev_url : app_origin() + "/" + config.url;
    webkit_web_view_load_uri(view, start.c_str());
#ifdef MORVANE_TESTING
    if (const char* probe = std::getenv("MORVANE_TEST_PAGE_TEXT"); probe != nullptr && probe[0] != '\0') {
      start_page_text_probe(view, probe);
    }
#endif
    gtk_widget_show_all(window);
    // Gives the page the keyboard from the start, without a click into it first.
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }
};

void GtkEventEmitter::emit(std::string_view event, std::string payload_json) {
  // The event name is copied because the caller's view may be gone when the task runs. The weak
  // pointer is locked only then, so an event for a shell that has ended is dropped.
  run_posted([impl = impl_, event = std::string(event), payload = std::move(payload_json)] {
    if (auto live = impl.lock()) live->emit_now(event, payload);
  });
}

GtkWindowShell::GtkWindowShell(WindowShellOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Done here and not in Impl's constructor, because the weak pointer needs the finished shared
  // one.
  impl_->emitter = std::make_shared<GtkEventEmitter>(impl_);
}

GtkWindowShell::~GtkWindowShell() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  // Withdraws the two providers that open_display installed, since the services may be used by
  // others after this shell.
  impl_->services.dialogs->install(nullptr);
  impl_->services.clipboard->install(nullptr);
}

bool GtkWindowShell::open_display() {
  // Comes before GTK starts, because settings taken from the environment are read during
  // initialization.
  apply_window_render_environment();
  // Answers false when no display can be opened, where gtk_init would end the process.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  // Process-wide names, set once however many windows a process makes.
  static const bool named = [] {
    g_set_prgname(app_config().identifier.c_str());
    g_set_application_name("Morvane");
    return true;
  }();
  (void)named;
  impl_->services.dialogs->install(std::make_shared<GtkDialogProvider>());
  impl_->services.clipboard->install(std::make_shared<GtkClipboardReader>());
  return true;
}

std::shared_ptr<app::EventEmitter> GtkWindowShell::emitter() { return impl_->emitter; }

void GtkWindowShell::create_window(app::Dispatcher& dispatcher, std::optional<std::filesystem::path> web_data_folder) {
  // The web view creates its folders on its own; they are made owner-only
  // first so that it never makes a wider one.
  if (web_data_folder) {
    // The parent comes first, since the other two lie inside it. The list holds copies, so
    // clearing web_data_folder does not disturb the loop. One failure gives up all three folders,
    // and make_context then keeps the data in memory.
    for (const auto& folder : {*web_data_folder, *web_data_folder / "data", *web_data_folder / "cache"}) {
      if (auto made = app::make_private_folder(folder); !made) {
        log_line("window", "web view storage kept in memory: " + folder.string() + ": " + made.error());
        web_data_folder.reset();
        break;
      }
    }
  }
  impl_->create(dispatcher, web_data_folder);
}

app::LoopEnd GtkWindowShell::run_loop(int stop_fd) {
  // Without a window no destroy signal would come, and the main loop would never end.
  if (impl_->window == nullptr) return app::LoopEnd::exit;
  // A negative descriptor means there is no end signal to watch.
  if (stop_fd >= 0) impl_->signal_source = g_unix_fd_add(stop_fd, G_IO_IN, &Impl::on_end_signal, impl_.get());
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  // Removed before returning, because the source refers to Impl and to a descriptor that belongs
  // to the caller.
  if (impl_->signal_source != 0) {
    g_source_remove(impl_->signal_source);
    impl_->signal_source = 0;
  }
  return impl_->restart_requested ? app::LoopEnd::restart : app::LoopEnd::exit;
}

void GtkWindowShell::post(std::function<void()> task) { run_posted(std::move(task)); }

// Does not ask the page, and takes effect on a later turn of the main loop.
void GtkWindowShell::destroy_window() { impl_->destroy(); }

void GtkWindowShell::request_close() {
  // Takes the same way as the title bar's close button: GTK sends a delete event, on_delete
  // receives it and the page is asked.
  if (impl_->window != nullptr) gtk_window_close(GTK_WINDOW(impl_->window));
}

void GtkWindowShell::snapshot_png(std::filesystem::path file, std::function<void(bool)> done) {
  // With no view, done is called before this returns; otherwise it is called from the main loop
  // when the snapshot is ready. It is called once in either case.
  if (impl_->view == nullptr) {
    done(false);
    return;
  }
  struct Pending {
    std::filesystem::path file;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the request from here on, so it is freed after done has run.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool written = false;
        // Null when the snapshot failed; done then gets false and no file is written.
        if (surface != nullptr) {
          written = cairo_surface_write_to_png(surface, pending->file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        pending->done(written);
      },
      new Pending{std::move(file), std::move(done)});
}

std::pair<int, int> GtkWindowShell::window_size() const {
  int width = 0;
  int height = 0;
  // In logical pixels, unlike the sizes the page is given, and 0 x 0 once the window is gone.
  if (impl_->window != nullptr) gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  return {width, height};
}

}  // namespace morvane::shell
