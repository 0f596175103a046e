/*
 * Builds the digest reference of a run of media bytes and writes it as JSON under the same names
 * that json_record reads back.
 */
#include "model/codecs/media_ref.hpp"

#include "utils/payload_digest.hpp"

namespace morvane::model {

MediaRef payload_media_ref(std::string_view mime_type, std::string_view bytes) {
  return MediaRef{payload_reference(mime_type, bytes), std::string(mime_type), bytes.size()};
}

nlohmann::json serialize_media_ref(const MediaRef& media) {
  return nlohmann::json{
      {"reference", media.reference}, {"mime_type", media.mime_type}, {"size_bytes", media.size_bytes}};
}

}  // namespace morvane::model
