#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::file_access {

// The one refusal of a policy path; no failure gives any other text.
inline constexpr const char* kPolicyPathError =
    "Path must be an absolute path without aliases, wildcards or environment variables.";
inline constexpr std::size_t kPolicyPathMaxBytes = 4096;

// The single gate for the form of a local path: absolute ("/" but not "//"
// at the start), UTF-8, at most 4096 bytes, no white space at either end, no
// empty, "." or ".." component, no control character and none of
// * ? " < > | %. Returns the normal form:
// one trailing "/" removed, except from "/" itself.
std::expected<std::string, std::string> validate_policy_path(std::string_view path);

// The refusal text, for callers that refuse a path for their own reasons.
std::string policy_path_error();

// The display form of a resolved path: its text, with bytes that are not
// UTF-8 replaced by U+FFFD. Paths here carry no verbatim prefix.
std::string strip_verbatim_prefix(const std::filesystem::path& path);

// The key under which two paths are the same grant: the path's text (as
// above), compared byte for byte. Case is kept: on this system "/data/Reports"
// and "/data/reports" are different folders, and folding them would widen a
// grant to a folder the user never chose.
std::string path_compare_key(const std::filesystem::path& path);

}  // namespace morvane::file_access
