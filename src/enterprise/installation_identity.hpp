#pragma once

// The installation's stable identity, "installation.json" in the data
// folder: created once on first need, then only read. Its desktop client id
// goes with every enterprise request that names this desktop.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::enterprise {

inline constexpr const char* kInstallationFileName = "installation.json";
inline constexpr const char* kInstallationTempName = "installation.json.tmp";

// The id of the file at `path`; nothing when there is no file.
std::expected<std::optional<std::string>, std::string> read_installation_identity(const std::filesystem::path& path);

// The id of the data folder's identity, creating folder and file when missing.
// A malformed file is never overwritten.
std::expected<std::string, std::string> ensure_installation_identity(const std::filesystem::path& data_folder);

// A random version-4 UUID in lower case.
std::string new_desktop_client_id();

// The file's exact text for `id`: two-space indentation, no final line end.
std::string installation_file_text(const std::string& id);

}  // namespace morvane::enterprise
