#pragma once

// Reference to media bytes by digest, as the session export keeps them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace morvane::model {

struct MediaRef {
  std::string reference;  // "agent-payload:" + sha256 of MIME type, NUL, bytes
  std::string mime_type;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const MediaRef&, const MediaRef&) = default;
};

// Read as {"reference","mime_type","size_bytes"} (all required) or as the
// array of those three values in that order.
inline auto json_record(json::Of<MediaRef>) {
  return json::record<MediaRef>("MediaRef", json::field(&MediaRef::reference, "reference"),
                                json::field(&MediaRef::mime_type, "mime_type"),
                                json::field(&MediaRef::size_bytes, "size_bytes"));
}

// Stores nothing; the reference depends only on the MIME type and the bytes.
MediaRef payload_media_ref(std::string_view mime_type, std::string_view bytes);

// {"mime_type","reference","size_bytes"}.
nlohmann::json serialize_media_ref(const MediaRef& media);

}  // namespace morvane::model
