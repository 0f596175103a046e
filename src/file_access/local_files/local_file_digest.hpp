#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "file_access/pinned_paths.hpp"

namespace morvane::file_access {

inline constexpr const char* kCouldNotHash = "Could not read '{}': {}";
inline constexpr const char* kExpectedShaEmpty = "expectedSha256 cannot be empty.";
inline constexpr const char* kFileChanged = "File changed before write. expectedSha256={}, actualSha256={}.";

// Lower-case hex SHA-256 of a pinned file's bytes, streamed (a file of any
// size is hashed in bounded memory), or "Could not read '{}': {}".
std::expected<std::string, std::string> file_sha256_hex(const PinnedPaths& pins, const std::string& path);

// Whether the caller's expected digest (trimmed, ASCII case ignored) is the
// actual one.
std::expected<void, std::string> check_expected_sha256(const std::string& actual, std::string_view expected);

}  // namespace morvane::file_access
