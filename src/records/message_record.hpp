/*
 * Describes a transcript message together with its attachments and gives both a camelCase JSON
 * form. A message owns its attachment records by value, so copying or serializing it carries them
 * along. The same form serves the front end and the hidden messages inside a conversation's
 * runtime state, so renaming a key affects both live events and stored text.
 */
#pragma once

// A transcript message as the front end and the runtime state see it, with
// its stored attachments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::records {

struct MessageAttachmentRecord {
  std::string id;
  std::string conversation_id;
  // Repeats the id of the owning message, although the record is nested in that message; nothing
  // here checks that the two agree.
  std::string message_id;
  std::string source_kind;
  std::optional<std::string> source_id;
  std::optional<std::int64_t> source_index;
  std::string display_name;
  std::string media_kind;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string relative_path;
  std::string reference_url;
  bool model_supported = false;
  // JSON kept as text: it is written as a string value, not as a nested object.
  std::optional<std::string> metadata_json;
  std::string created_at;

  friend bool operator==(const MessageAttachmentRecord&, const MessageAttachmentRecord&) = default;
};

inline auto json_record(json::Of<MessageAttachmentRecord>) {
  using R = MessageAttachmentRecord;
  return json::record<R>(
      "MessageAttachmentRecord", json::field(&R::id, "id"), json::field(&R::conversation_id, "conversationId"),
      json::field(&R::message_id, "messageId"), json::field(&R::source_kind, "sourceKind"),
      json::field(&R::source_id, "sourceId"), json::field(&R::source_index, "sourceIndex"),
      json::field(&R::display_name, "displayName"), json::field(&R::media_kind, "mediaKind"),
      json::field(&R::mime_type, "mimeType"), json::field(&R::size_bytes, "sizeBytes"),
      json::field(&R::sha256, "sha256"), json::field(&R::relative_path, "relativePath"),
      json::field(&R::reference_url, "referenceUrl"), json::field(&R::model_supported, "modelSupported"),
      json::field(&R::metadata_json, "metadataJson"), json::field(&R::created_at, "createdAt"));
}

struct MessageRecord {
  std::string id;
  std::string role;
  // Role and kind are plain strings, so a value unknown to this code still reads and is kept as it
  // stands.
  std::string kind;
  std::optional<std::string> agent_name;
  std::string content;
  std::string created_at;
  std::vector<MessageAttachmentRecord> attachments;

  // Compares attachments element by element, so the same attachments in another order make the
  // messages unequal.
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

inline auto json_record(json::Of<MessageRecord>) {
  using R = MessageRecord;
  // Only attachments may be missing, which gives an empty list, so text written without that key
  // still reads.
  return json::record<R>("MessageRecord", json::field(&R::id, "id"), json::field(&R::role, "role"),
                         json::field(&R::kind, "kind"), json::field(&R::agent_name, "agentName"),
                         json::field(&R::content, "content"), json::field(&R::created_at, "createdAt"),
                         json::field(&R::attachments, "attachments").or_default());
}

}  // namespace morvane::records
