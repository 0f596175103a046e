#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::model {

// gdk-pixbuf (and GIO under it) lives in a module of the program, loaded the
// first time an image is measured, so that a start that measures none maps
// none of them.
inline constexpr const char* kImageModuleFileName = "libmorvane_image.so";
inline constexpr const char* kImageModuleEntry = "morvane_image_library";

struct ImageSizeLibrary {
  // Reads the width and height from the image's header without decoding the
  // pixels; false when the bytes are no image the loaders know.
  bool (*read_size)(const unsigned char* bytes, std::size_t size, std::uint32_t* width, std::uint32_t* height);
};

}  // namespace morvane::model
