/*
 * Holds the description of a prepared attachment until there is a message to attach it to, and
 * gives it a JSON form for the time between. Its members match those of MessageAttachmentRecord
 * except for the conversation and message ids, which a draft cannot know yet.
 */
#pragma once

// An attachment a run prepared from a workspace file that has no message yet;
// it gains its conversation and message when the run's answer is stored.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::records {

struct MessageAttachmentDraft {
  std::string id;
  std::string source_kind;
  std::optional<std::string> source_id;
  // Signed and optional, so that having no index stays distinct from index 0.
  std::optional<std::int64_t> source_index;
  std::string display_name;
  std::string media_kind;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string relative_path;
  std::string reference_url;
  bool model_supported = false;
  std::optional<std::string> metadata_json;
  std::string created_at;

  friend bool operator==(const MessageAttachmentDraft&, const MessageAttachmentDraft&) = default;
};

// The keys are snake_case here, while MessageAttachmentRecord writes camelCase for the same
// members. The two JSON forms are therefore not interchangeable, and a member added to one type
// usually needs adding to the other.
inline auto json_record(json::Of<MessageAttachmentDraft>) {
  using R = MessageAttachmentDraft;
  return json::record<R>(
      "MessageAttachmentDraft", json::field(&R::id, "id"), json::field(&R::source_kind, "source_kind"),
      json::field(&R::source_id, "source_id"), json::field(&R::source_index, "source_index"),
      json::field(&R::display_name, "display_name"), json::field(&R::media_kind, "media_kind"),
      json::field(&R::mime_type, "mime_type"), json::field(&R::size_bytes, "size_bytes"),
      json::field(&R::sha256, "sha256"), json::field(&R::relative_path, "relative_path"),
      json::field(&R::reference_url, "reference_url"), json::field(&R::model_supported, "model_supported"),
      json::field(&R::metadata_json, "metadata_json"), json::field(&R::created_at, "created_at"));
}

}  // namespace morvane::records
