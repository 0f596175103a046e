#pragma once

// Small argument records of front-end commands: attachment paths of a new
// message, paging cursors and file preview options.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::records {

// One element of the "attachments" of send_message.
struct MessageAttachmentInput {
  std::string path;
};

inline auto json_record(json::Of<MessageAttachmentInput>) {
  return json::record<MessageAttachmentInput>("MessageAttachmentInput",
                                              json::field(&MessageAttachmentInput::path, "path"));
}

// The page of get_messages ends before this message.
struct MessageCursor {
  std::string created_at;
  std::string id;
};

inline auto json_record(json::Of<MessageCursor>) {
  return json::record<MessageCursor>("MessageCursor", json::field(&MessageCursor::created_at, "createdAt"),
                                     json::field(&MessageCursor::id, "id"));
}

// The page of get_run_trace ends before this step.
struct StepCursor {
  std::string started_at;
  std::string id;
};

inline auto json_record(json::Of<StepCursor>) {
  return json::record<StepCursor>("StepCursor", json::field(&StepCursor::started_at, "startedAt"),
                                  json::field(&StepCursor::id, "id"));
}

struct WorkspaceFilePreviewOptions {
  std::optional<std::uint64_t> page_number;
  std::optional<std::int32_t> max_dimension;  // signed: a negative value reads
  std::optional<std::uint64_t> offset_characters;
  std::optional<std::uint64_t> limit_characters;
  std::optional<std::string> sheet;
  std::optional<std::string> range;
};

inline auto json_record(json::Of<WorkspaceFilePreviewOptions>) {
  using R = WorkspaceFilePreviewOptions;
  return json::record<R>("WorkspaceFilePreviewOptions", json::field(&R::page_number, "pageNumber"),
                         json::field(&R::max_dimension, "maxDimension"),
                         json::field(&R::offset_characters, "offsetCharacters"),
                         json::field(&R::limit_characters, "limitCharacters"), json::field(&R::sheet, "sheet"),
                         json::field(&R::range, "range"));
}

}  // namespace morvane::records
