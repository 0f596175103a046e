/*
 * Encodes raw RGBA pixels with libpng's simplified API in two passes, one to learn the size and
 * one to fill the buffer.
 */
#include "documents/pdf/detail/png_encode.hpp"

#include <png.h>

namespace morvane::documents::detail {

std::expected<std::string, std::string> encode_png(std::string_view rgba, std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer asks for the size only; the row stride of 0 means rows without padding.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  // The second pass sets size to the bytes really written.
  out.resize(size);
  return out;
}

}  // namespace morvane::documents::detail
