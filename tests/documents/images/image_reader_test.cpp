/*
 * Checks that detect_image_mime names PNG, JPEG, GIF and WebP from their signatures and gives
 * nothing for other, shortened or empty input.
 */
#include "documents/images/image_reader.hpp"

#include <gtest/gtest.h>

namespace morvane::documents {
namespace {

TEST(ImageReaderTest, RecognisesImagesByTheirLeadingBytesOnly) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  };
  // Formats are paired with near misses, such as 7 of the 8 PNG bytes. In RIFF files the four size
  // bytes are arbitrary, and the type after them decides.
  const std::vector<Case> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF87a..", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_image_mime(c.bytes), c.mime) << c.bytes;
}

}  // namespace
}  // namespace morvane::documents
