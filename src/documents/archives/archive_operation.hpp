#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/archives/archive_entry.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kArchivesDisabled = "Archives capability is disabled. Enable it in Connections.";
inline constexpr const char* kUnknownArchiveOperation = "Unknown archive operation.";
inline constexpr const char* kArgumentRequired = "{} is required.";
inline constexpr const char* kArgumentRange = "{} must be between {} and {}.";
inline constexpr const char* kDestinationExists = "Archive destination already exists. Choose a new path.";
inline constexpr const char* kDestinationParentMissing = "Archive destination parent must already exist.";
inline constexpr const char* kUnsupportedFormat =
    "Unsupported archive format. Use ZIP, TAR, or TAR.GZ; encrypted archives are not supported.";
inline constexpr const char* kSourcesCount = "sources must contain 1 to 32 absolute paths.";
inline constexpr const char* kSourceNotText = "Source must be an absolute path.";
inline constexpr const char* kSourceName = "Source requires a UTF-8 file or folder name.";

inline constexpr std::string_view kArchiveListTool = "internal.archives.list";
inline constexpr std::string_view kArchiveExtractTool = "internal.archives.extract";
inline constexpr std::string_view kArchiveCreateTool = "internal.archives.create";

// The three archive tools: a page of a listing {"entries", "nextOffset",
// "path", "totalEntries"}, an extraction {"entries", "expandedBytes", "path"}
// or a creation {"bytes", "entries", "path"}. Every path is authorized and
// pinned through file access; nothing is asked of the user here. An
// extraction is staged in a hidden folder named after `call_id` (see
// extraction_staging_name).
std::expected<nlohmann::json, std::string> run_archive_operation(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    bool archives_enabled, std::string_view tool_id, const nlohmann::json& arguments,
    const std::optional<std::string>& call_id = std::nullopt);

// The format named by the end of the path, letter case aside.
std::expected<ArchiveFormat, std::string> archive_format_for_path(std::string_view path);

}  // namespace morvane::documents
