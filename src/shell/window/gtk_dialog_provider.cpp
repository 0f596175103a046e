/*
 * Shows a native file or folder chooser for a request and blocks until the user has answered.
 * Cancelling gives an empty list, the same as a call off the main loop's thread.
 */
#include "shell/window/gtk_dialog_provider.hpp"

#include <gtk/gtk.h>

namespace morvane::shell {

std::vector<std::string> GtkDialogProvider::pick(const DialogRequest& request) {
  if (!g_main_context_is_owner(g_main_context_default())) return {};
  const bool folder = request.kind == DialogKind::choose_folder;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::open_files);
  // The name decides whether there is a filter at all; without one, extensions and MIME types are
  // ignored.
  if (!request.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& extension : request.filter_extensions) {
      // Extensions come without the dot: png becomes *.png. A file passes when it matches any
      // pattern or type.
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    for (const auto& type : request.filter_mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::vector<std::string> paths;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
  }
  // A native chooser is not a widget that GTK destroys, so this reference has to be dropped here.
  g_object_unref(dialog);
  return paths;
}

}  // namespace morvane::shell
