/*
 * Defines two plain value types and, for each, the json_record overload that ties its members to
 * camelCase JSON keys. The overloads are told apart by their json::Of tag, so the generic codec
 * can find the mapping from the type alone.
 */
#pragma once

// The messages and artifacts a process run keeps in its checkpoint.

#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::records {

struct RuntimeMessage {
  std::string role;
  std::optional<std::string> agent_name;
  std::string content;
  // Kept as text, so equality compares the spelling: two forms of the same instant count as
  // different.
  std::string created_at;

  friend bool operator==(const RuntimeMessage&, const RuntimeMessage&) = default;
};

inline auto json_record(json::Of<RuntimeMessage>) {
  using R = RuntimeMessage;
  return json::record<R>("RuntimeMessage", json::field(&R::role, "role"), json::field(&R::agent_name, "agentName"),
                         json::field(&R::content, "content"), json::field(&R::created_at, "createdAt"));
}

struct RuntimeArtifact {
  std::string label;
  std::string artifact_type;
  std::string path;
  std::string status;
  // JSON held as a string and mapped as one, so it is not parsed here and its whitespace and key
  // order count in equality.
  std::optional<std::string> metadata_json;
  std::string created_at;

  friend bool operator==(const RuntimeArtifact&, const RuntimeArtifact&) = default;
};

inline auto json_record(json::Of<RuntimeArtifact>) {
  using R = RuntimeArtifact;
  return json::record<R>("RuntimeArtifact", json::field(&R::label, "label"),
                         json::field(&R::artifact_type, "artifactType"), json::field(&R::path, "path"),
                         json::field(&R::status, "status"), json::field(&R::metadata_json, "metadataJson"),
                         json::field(&R::created_at, "createdAt"));
}

}  // namespace morvane::records
