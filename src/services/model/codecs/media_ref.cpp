/*
 * Names a payload by a SHA-256 over its media type and bytes, so the same content under the same
 * type gets the same reference.
 */
#include "services/model/codecs/media_ref.hpp"

#include "utils/hex.hpp"
#include "utils/sha256.hpp"

namespace morvane::model {

MediaRef payload_media_ref(std::string_view mime_type, std::string_view bytes) {
  Sha256 hash;
  hash.update(mime_type);
  // The zero byte keeps type and content apart; without it "ab" plus "c" would hash like "a" plus
  // "bc". The explicit length is needed because a plain literal would end at the zero.
  hash.update(std::string_view("\0", 1));
  hash.update(bytes);
  const auto digest = hash.finish();
  return MediaRef{"agent-payload:" + lower_hex(digest), std::string(mime_type), bytes.size()};
}

nlohmann::json serialize_media_ref(const MediaRef& media) {
  return nlohmann::json{
      {"reference", media.reference}, {"mime_type", media.mime_type}, {"size_bytes", media.size_bytes}};
}

}  // namespace morvane::model
