#include "services/model/codecs/media_image_size.hpp"

#include <algorithm>
#include <string>

#include "utils/base64.hpp"
#include "utils/text.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace morvane::model {

namespace {

struct SizeProbe {
  std::optional<ImageSize> size;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* probe = static_cast<SizeProbe*>(data);
  if (width > 0 && height > 0)
    probe->size = ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // A zero target size makes the loader stop before it allocates the pixels,
  // whatever size the header claims.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Feeds the loader in pieces and stops once the header has given the size,
// so that the image itself is never decoded.
std::optional<ImageSize> read_image_size(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeProbe probe;
  const gulong handler = g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &probe);
  constexpr std::size_t piece = 4096;
  bool failed = false;
  for (std::size_t at = 0; at < bytes.size() && !probe.size && !failed; at += piece) {
    const std::size_t length = std::min(piece, bytes.size() - at);
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), length, &error)) {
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
  return probe.size;
}

}  // namespace

std::optional<ImageSize> data_url_image_size(std::string_view text) {
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  const auto bytes = base64_decode(trim_unicode_whitespace(text));
  if (!bytes) return std::nullopt;
  return read_image_size(*bytes);
}

}  // namespace morvane::model
