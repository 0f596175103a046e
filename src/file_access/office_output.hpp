#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_access/file_access_context.hpp"
#include "file_access/pinned_paths.hpp"

namespace morvane::file_access {

// Where an Office operation writes its output: a new "office"-prefixed
// folder in the scratch root holding "output.<extension>". Nothing is
// created here.
std::filesystem::path office_output_path(const FileAccessContext& context, std::string_view extension);

// Creates the output's folder, private (0700), inside the pinned scratch
// root; the returned pins hold it for the operation's I/O.
std::expected<PinnedPaths, std::string> create_office_output_folder(const std::filesystem::path& output);

}  // namespace morvane::file_access
