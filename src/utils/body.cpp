/*
 * Hands the received bytes on unchanged once check_utf8 accepts them, else returns its error.
 */
#include "utils/body.hpp"

#include "utils/utf8.hpp"

namespace morvane {

std::expected<std::string, std::string> decode_text_body(std::string bytes) {
  if (auto valid = check_utf8(bytes); !valid) return std::unexpected(std::move(valid.error()));
  return bytes;
}

}  // namespace morvane
