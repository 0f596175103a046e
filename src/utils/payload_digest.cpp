/*
 * Derives a stable name for a piece of media from its MIME type and content, and checks that a
 * MIME type is well formed.
 */
#include "utils/payload_digest.hpp"

#include "utils/hex.hpp"
#include "utils/sha256.hpp"

namespace morvane {

std::string payload_digest(std::string_view mime_type, std::string_view bytes) {
  Sha256 hash;
  hash.update(mime_type);
  // The length is given because a view made from the bare literal would stop at the zero and be
  // empty. The separator keeps "a" with "bc" apart from "ab" with "c".
  hash.update(std::string_view("\0", 1));
  hash.update(bytes);
  return lower_hex(hash.finish());
}

std::string payload_reference(std::string_view mime_type, std::string_view bytes) {
  return std::string(payload_reference_prefix) + payload_digest(mime_type, bytes);
}

bool payload_mime_type_ok(std::string_view mime_type) {
  const std::string_view essence = mime_type.substr(0, mime_type.find(';'));
  const auto slash = essence.find('/');
  // For "image/" the slash is at 5 and the size is 6, so the empty subtype is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= essence.size()) return false;
  constexpr std::string_view kExtra = "!#$&^_.+-/";
  for (const char c : essence) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  // This pass also covers the parameters after ";", which the loop above does not see.
  for (const char c : mime_type) {
    if (c < 0x20 || c > 0x7E || c == ',') return false;
  }
  return true;
}

}  // namespace morvane
