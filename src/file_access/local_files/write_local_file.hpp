#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kPathAlreadyExists = "Path '{}' already exists.";

// "internal.workspace.write_file": replaces or creates the file, optionally
// only when its digest is still the one the caller last read.
std::expected<nlohmann::json, std::string> write_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content,
    const std::optional<std::string>& expected_sha256, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// "internal.workspace.create_file": a new file only.
std::expected<nlohmann::json, std::string> create_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// Authorizes a write of one file and writes it through the pins; no result
// record.
std::expected<void, std::string> write_authorized_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view content, bool create_parents,
    bool overwrite, const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
