/*
 * Samples a page's visible text into a file from a main loop timer. The start function allocates
 * one Probe; each 250 ms tick starts a script evaluation in the view, and its completion callback
 * writes the result. The timer removes itself once the weak reference finds no view.
 */
#include "shell/window/page_text_probe.hpp"

#include <cstdio>
#include <fstream>
#include <memory>

namespace morvane::shell {
namespace {

struct Probe {
  GWeakRef view;
  // True from the start of an evaluation until its callback, so a slow page never has two running
  // at once.
  std::string file;
  bool reading = false;
};

// The inner block closes the stream before the rename, so a reader meets the old text or the new,
// not a half-written file.
void write_whole(const std::string& file, const std::string& text) {
  const std::string partial = file + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::rename(partial.c_str(), file.c_str());
}

gboolean read_page(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&probe->view));
  if (view == nullptr) return G_SOURCE_REMOVE;
  if (!probe->reading) {
    probe->reading = true;
    static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
    webkit_web_view_evaluate_javascript(
        view, kScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* probe = static_cast<Probe*>(data);
          probe->reading = false;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value == nullptr) return;
          gchar* text = jsc_value_to_string(value);
          write_whole(probe->file, text != nullptr ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        probe);
  }
  // Releases the strong reference g_weak_ref_get took; keeping it would hold the view alive
  // forever.
  g_object_unref(view);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_page_text_probe(WebKitWebView* view, std::string file) {
  auto* probe = new Probe{};
  g_weak_ref_init(&probe->view, view);
  probe->file = std::move(file);
  // The probe lives as long as the process: a test program ends with it.
  g_timeout_add(250, read_page, probe);
}

}  // namespace morvane::shell
