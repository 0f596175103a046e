#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "services/file_access/file_access_context.hpp"
#include "services/file_access/file_access_grant_record.hpp"

namespace morvane::file_access {

inline constexpr const char* kBuiltinFilesGrantId = "internal-files";

// The settings entry of the internal files folder (the scratch folder has none).
FileAccessGrantRecord builtin_files_grant_record(const FileAccessContext& context);

// The settings list: the built-in entry, the stored grants, the enterprise
// policies, each with its availability and effective tier as of now. Holds
// the file policy read lock throughout.
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context);

// The same at a given Unix second, for the expiry of enterprise policies.
std::expected<std::vector<FileAccessGrantRecord>, std::string> load_file_access_settings(
    const FileAccessContext& context, std::int64_t now);

}  // namespace morvane::file_access
