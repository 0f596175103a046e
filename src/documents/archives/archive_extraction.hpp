#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "documents/archives/archive_entry.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kPartialCleanupFailed = "{}; partial output cleanup failed: {}";

// Writes validated entries into the new folder `destination`: every folder
// (parents first), then every file, each created new inside its pinned
// parent, all of it first in the hidden folder `staging_name` beside the
// destination, which then takes the destination's name without replacing
// anything. All or nothing, also under a kill: the destination is absent or
// complete. On a failure everything created is removed again, last created
// first, and removals that fail are added to the error.
std::expected<void, std::string> extract_archive(const file_access::FileAccessContext& context,
                                                 const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                                 const std::string& destination,
                                                 const std::vector<ArchiveEntry>& entries,
                                                 const std::string& staging_name);

// The hidden folder an extraction made by the tool call `call_id` is written
// into, beside its destination; a fresh unique name without a call.
std::string extraction_staging_name(const std::optional<std::string>& call_id);

// What an extraction call that was cut off (by a kill) left: its hidden
// folder beside the destination its arguments name, removed with all it
// holds, never following a link. Nothing there is no failure.
std::expected<void, std::string> remove_interrupted_extraction(const std::string& call_id,
                                                               const nlohmann::json& arguments);

}  // namespace morvane::documents
