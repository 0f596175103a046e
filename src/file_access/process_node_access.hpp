#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/file_access_tier.hpp"
#include "file_access/process_file_access.hpp"
#include "file_access/process_file_access_entry.hpp"

namespace morvane::file_access {

inline constexpr const char* kNodeEntryUnavailable =
    "Process {} '{}' is unavailable or uses an unsafe alias. Repair the node selection before running.";
inline constexpr const char* kNodeReadOnly =
    "Process read-only access forbids changing '{}'. Local approval cannot override the node restriction.";
inline constexpr const char* kNodePermissionUnavailable =
    "The configured node permission is unavailable under current policy.";

// The entry's own path, or anything below a folder entry at any depth.
bool node_entry_covers_path(const ProcessFileAccessEntry& entry, const std::string& path);

// Every node and read-only entry must still be usable; a change (write or
// delete) of a path a read-only entry covers, or of a folder holding one, is
// refused. Reads are never restricted here.
std::expected<void, std::string> check_process_node_access(const FileAccessContext& context, const std::string& path,
                                                           FileAccessTier tier, bool is_folder);

// Appends the read_only entries not already present.
void add_read_only_node_entries(FileAccessContext& context, const std::vector<ProcessFileAccessEntry>& entries);

// Whether the node's configured entries are all still allowed under the
// current grants and policies.
std::expected<void, std::string> resolve_process_node_access(const FileAccessContext& context);

// The context a process node runs with: the node's own entries (none
// without a list) in place of the enclosing node's, and its read_only entries
// added to those already in force, so an enclosing restriction never lapses.
// The list is checked first, then the entries against the current policy.
std::expected<FileAccessContext, std::string> context_for_process_node(const FileAccessContext& context,
                                                                       const std::optional<ProcessFileAccess>& access);

}  // namespace morvane::file_access
