#pragma once

// The typed content of a tool result as the run journal stores it. Media
// bytes never travel in a block: they lie in the journal's payload store and
// a block refers to them by MediaRef.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "model/codecs/media_ref.hpp"

namespace morvane::records {

using model::MediaRef;

struct TextBlock {
  std::string text;
  nlohmann::json metadata = nlohmann::json::object();
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ImageBlock {
  MediaRef media;
  nlohmann::json metadata = nlohmann::json::object();
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

struct AudioBlock {
  MediaRef media;
  nlohmann::json metadata = nlohmann::json::object();
  friend bool operator==(const AudioBlock&, const AudioBlock&) = default;
};

struct ResourceBlock {
  nlohmann::json resource;
  std::optional<MediaRef> media;
  nlohmann::json metadata = nlohmann::json::object();
  friend bool operator==(const ResourceBlock&, const ResourceBlock&) = default;
};

struct ResourceLinkBlock {
  std::string uri;
  nlohmann::json metadata = nlohmann::json::object();
  friend bool operator==(const ResourceLinkBlock&, const ResourceLinkBlock&) = default;
};

// An item that could not be taken over; its complete JSON is the evidence.
struct UnsupportedBlock {
  std::string original_type;
  std::string reason;
  MediaRef evidence;
  friend bool operator==(const UnsupportedBlock&, const UnsupportedBlock&) = default;
};

using ContentBlock = std::variant<TextBlock, ImageBlock, AudioBlock, ResourceBlock, ResourceLinkBlock, UnsupportedBlock>;

nlohmann::json serialize_content_block(const ContentBlock& block);
// Unknown keys are ignored; the error names the missing or mistyped key or
// the unknown tag with the accepted ones.
std::expected<ContentBlock, std::string> deserialize_content_block(const nlohmann::json& value);

std::expected<MediaRef, std::string> deserialize_media_ref(const nlohmann::json& value);

}  // namespace morvane::records
