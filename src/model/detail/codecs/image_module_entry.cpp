// The image module: gdk-pixbuf's loaders read an image's size for token
// estimates; the model codecs load this module the first time they measure.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>

#include "model/detail/codecs/image_size_library.hpp"

namespace {

struct SizeProbe {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* probe = static_cast<SizeProbe*>(data);
  if (width > 0 && height > 0) probe->size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // A zero target size makes the loader stop before it allocates the pixels,
  // whatever size the header claims.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Feeds the loader in pieces and stops once the header has given the size,
// so that the image itself is never decoded.
bool read_size(const unsigned char* bytes, std::size_t size, std::uint32_t* width, std::uint32_t* height) {
  if (size == 0) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeProbe probe;
  const gulong handler = g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &probe);
  constexpr std::size_t piece = 4096;
  bool failed = false;
  for (std::size_t at = 0; at < size && !probe.size && !failed; at += piece) {
    const std::size_t length = std::min(piece, size - at);
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, bytes + at, length, &error)) {
      failed = true;
      g_clear_error(&error);
    }
  }
  if (!probe.size && !failed) {
    GError* error = nullptr;
    gdk_pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
  }
  // The probe lives on this frame: no late signal may reach it.
  g_signal_handler_disconnect(loader, handler);
  GError* error = nullptr;
  gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  g_object_unref(loader);
  if (!probe.size) return false;
  *width = probe.size->first;
  *height = probe.size->second;
  return true;
}

const morvane::model::ImageSizeLibrary kLibrary = {&read_size};

}  // namespace

extern "C" __attribute__((visibility("default"))) const morvane::model::ImageSizeLibrary* morvane_image_library() {
  return &kLibrary;
}
