#include "shell/window/gtk_clipboard_reader.hpp"

#include <gtk/gtk.h>

#include "shell/varrel_upload.hpp"
#include "shell/window/drop_events.hpp"

namespace morvane::shell {
namespace {

// The clipboard's data for one target, when its owner offers it; GTK waits
// for the owner's answer within its own selection timeout.
std::string contents_of(GtkClipboard* clipboard, const char* target, std::size_t limit) {
  const GdkAtom atom = gdk_atom_intern_static_string(target);
  if (gtk_clipboard_wait_is_target_available(clipboard, atom) == FALSE) return {};
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, atom);
  if (data == nullptr) return {};
  std::string bytes;
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  if (raw != nullptr && length > 0 && static_cast<std::size_t>(length) <= limit)
    bytes.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
  gtk_selection_data_free(data);
  return bytes;
}

// A list of file names is small; a larger one is not a paste of files.
constexpr std::size_t kMaxUriListBytes = 1 << 20;

}  // namespace

ClipboardFiles GtkClipboardReader::read() {
  ClipboardFiles files;
  if (!g_main_context_is_owner(g_main_context_default())) return files;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  files.paths = paths_from_uri_list(contents_of(clipboard, "text/uri-list", kMaxUriListBytes));
  // An image larger than an upload may be is not read at all.
  if (files.paths.empty()) files.png = contents_of(clipboard, "image/png", kVarrelMaxBytes);
  return files;
}

}  // namespace morvane::shell
