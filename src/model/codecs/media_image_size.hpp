#pragma once

// The pixel size of an image sent inline as base64, read from its header.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane::model {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The part after the first comma (the whole text without one), trimmed and
// decoded as standard base64, read as an image of whatever format its bytes
// show (PNG, JPEG, GIF, WebP, BMP and the other formats of the image
// loaders); none when any step fails.
std::optional<ImageSize> data_url_image_size(std::string_view text);

// Whether the image loaders can be used at all: without them no bytes can be
// told to be no image.
bool image_reader_available();

}  // namespace morvane::model
