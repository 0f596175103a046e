#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/local_files/text_window.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kCouldNotReadText = "Could not read text file '{}': {}";

// "internal.files.read_file" on a local path: authorizes a read, then
// streams the pinned file once, keeping only the window and hashing every
// byte, so a file of any size is read in bounded memory.
std::expected<nlohmann::json, std::string> read_local_text_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants, const TextWindowRequest& request);

}  // namespace morvane::file_access
