// The desktop module: GIO's default applications and content types for the
// opener, which loads this module the first time it opens something.
#include <gio/gio.h>

#include "shell/desktop_library.hpp"

namespace {

bool launch_default_for_uri(const char* uri, const char* const* kept_out, std::string* error) {
  GAppLaunchContext* context = g_app_launch_context_new();
  // Removes the variables from the launched application's environment only; this process keeps its
  // own.
  for (const char* const* name = kept_out; *name != nullptr; ++name) g_app_launch_context_unsetenv(context, *name);
  GError* failure = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, context, &failure) != FALSE;
  g_object_unref(context);
  if (launched) return true;
  *error = failure != nullptr ? failure->message : "No application can open this address.";
  // The message has been copied into `*error` by now, so the `GError` can be freed; a null one is
  // accepted.
  g_clear_error(&failure);
  return false;
}

bool content_type_could_run(const char* path) {
  gboolean uncertain = FALSE;
  // No content is passed, so the guess rests on the name alone.
  gchar* type = g_content_type_guess(path, nullptr, 0, &uncertain);
  // GIO counts plain text as possibly executable, so without the last test ordinary text files
  // would be reported as programs.
  const bool executable =
      type != nullptr && g_content_type_can_be_executable(type) && !g_content_type_is_a(type, "text/plain");
  g_free(type);
  return executable;
}

bool filename_to_uri(const char* path, std::string* uri) {
  // Fails for a path that is not absolute.
  gchar* text = g_filename_to_uri(path, nullptr, nullptr);
  if (text == nullptr) return false;
  *uri = text;
  g_free(text);
  return true;
}

// Filled by position, so the order must follow the members of `DesktopLibrary`.
const morvane::shell::DesktopLibrary kLibrary = {&launch_default_for_uri, &content_type_could_run, &filename_to_uri};

}  // namespace

// C linkage keeps the symbol equal to `kDesktopModuleEntry`, and default visibility lets the
// loader find it.
extern "C" __attribute__((visibility("default"))) const morvane::shell::DesktopLibrary* morvane_desktop_library() {
  return &kLibrary;
}
