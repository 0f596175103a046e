#pragma once

// Tool result content in and out of the run journal: items become typed
// blocks with their media in the payload store, and stored blocks become
// items again with the media inlined after it was checked.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/content_block.hpp"

namespace morvane::records {

struct StoredPayload {
  std::string mime_type;
  std::string base64;  // standard alphabet, padded
};

// The journal's payload store of one session inside the open transaction of
// the journal operation that converts the content.
class ToolPayloadStore {
 public:
  virtual ~ToolPayloadStore() = default;
  // Stores the bytes once per digest; the reference names them.
  virtual std::expected<MediaRef, std::string> store_payload(std::string_view mime_type, std::string_view bytes) = 0;
  virtual std::expected<StoredPayload, std::string> load_payload(std::string_view reference) = 0;
};

inline constexpr std::string_view media_mismatch_text = "context.recoverable: stored media metadata mismatch";

// "Image/PNG; charset=x" gives "image/png"; none when the result is not a
// valid MIME type.
std::optional<std::string> normalize_mime_type(std::string_view mime_type);

// A refused item becomes an unsupported block; only store errors fail.
std::expected<ContentBlock, std::string> parse_tool_content_block(const nlohmann::json& item, ToolPayloadStore& store);

std::expected<nlohmann::json, std::string> present_content_block(const ContentBlock& block, ToolPayloadStore& store);

// The stored bytes as base64 when they match the reference's MIME type and size.
std::expected<std::string, std::string> check_stored_media_metadata(ToolPayloadStore& store, const MediaRef& media);

}  // namespace morvane::records
