#pragma once

// Edit batches of a process draft: applied whole or not at all, guarded by
// the draft revision, and answered again from their row when resent under
// the same idempotency key.

#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "records/process/process_inputs.hpp"
#include "utils/json/app_error.hpp"

namespace morvane::process {

inline constexpr const char* kOpProcessEditApply = "process.edit.apply";
inline constexpr const char* kEditKeyEmpty = "Process edit idempotency key cannot be empty.";
inline constexpr const char* kEditBatchEmpty = "Process edit batch cannot be empty.";
inline constexpr const char* kEditKeyReused = "Idempotency key '{}' was reused for a different edit batch.";
inline constexpr const char* kEditProcessNotFound = "Process '{}' was not found.";
inline constexpr const char* kEditLocked = "Enterprise-managed processes cannot be edited locally.";
inline constexpr const char* kEditRevisionConflict = "Process revision conflict: expected {}, actual {}.";
inline constexpr const char* kEditRevisionChanged = "Process revision changed while applying edits.";
inline constexpr const char* kEditDraftNotObject = "Process draft must be a JSON object.";
inline constexpr const char* kEditListNotArray = "Process draft '{}' must be an array.";
inline constexpr const char* kEditItemNotFound = "Process {} item '{}' was not found.";
inline constexpr const char* kEditItemWithoutId = "Process {} item must have a non-empty id.";
inline constexpr const char* kEditTitleEmpty = "Process title cannot be empty.";

// Compact, "kind" first, node and edge trees with their keys in byte order:
// the same commands always give the same text.
std::string write_process_edit_commands(const std::vector<records::ProcessEditCommand>& commands);

std::expected<records::ProcessEditResult, AppError> apply_process_edit_batch(const db::DbHandle& db,
                                                                              const records::ProcessEditRequest& request);

}  // namespace morvane::process
