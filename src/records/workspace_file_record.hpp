#pragma once

// One file of a conversation's workspace as the file list shows it.

#include <cstdint>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::records {

struct WorkspaceFileRecord {
  std::string relative_path;
  std::string logical_path;
  std::string display_name;
  std::string classification;  // "input", "generated", "attachment" or "workspace"
  std::string mime_type;
  std::string media_kind;
  std::uint64_t size_bytes = 0;
  std::string modified_at;  // decimal Unix seconds; empty before 1970
  std::string preview_kind;

  friend bool operator==(const WorkspaceFileRecord&, const WorkspaceFileRecord&) = default;
};

inline auto json_record(json::Of<WorkspaceFileRecord>) {
  using R = WorkspaceFileRecord;
  return json::record<R>(
      "WorkspaceFileRecord", json::field(&R::relative_path, "relativePath"),
      json::field(&R::logical_path, "logicalPath"), json::field(&R::display_name, "displayName"),
      json::field(&R::classification, "classification"), json::field(&R::mime_type, "mimeType"),
      json::field(&R::media_kind, "mediaKind"), json::field(&R::size_bytes, "sizeBytes"),
      json::field(&R::modified_at, "modifiedAt"), json::field(&R::preview_kind, "previewKind"));
}

}  // namespace morvane::records
