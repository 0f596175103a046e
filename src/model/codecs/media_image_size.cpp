/*
 * Reads the width and height of an inline image by decoding its base64 and handing the bytes to
 * the reader function of a separate image module. Text that does not decode, a module that cannot
 * be had and bytes the reader rejects all give nullopt, so a caller who must know whether the
 * module was the cause asks image_reader_available.
 */
#include "model/codecs/media_image_size.hpp"

#include <string>

#include "model/detail/codecs/image_size_library.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/program_module.hpp"
#include "utils/text.hpp"

namespace morvane::model {

std::optional<ImageSize> data_url_image_size(std::string_view text) {
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  const auto bytes = base64_decode(trim_unicode_whitespace(text));
  // An empty payload is answered here, before the module is looked up.
  if (!bytes || bytes->empty()) return std::nullopt;
  auto library = program_module_table<ImageSizeLibrary>(kImageModuleFileName, kImageModuleEntry);
  if (!library) {
    // The estimate then goes without the image's size, as for an unknown format.
    log_line("model", "image module unavailable: " + library.error());
    return std::nullopt;
  }
  ImageSize size;
  if (!(*library)->read_size(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &size.width,
                             &size.height)) {
    return std::nullopt;
  }
  return size;
}

bool image_reader_available() {
  return program_module_table<ImageSizeLibrary>(kImageModuleFileName, kImageModuleEntry).has_value();
}

}  // namespace morvane::model
