#pragma once

// Fetching an artifact's archive: only from the HTTPS origin the signed
// manifest names, also after redirects, and exactly the signed size.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/async/cancellation_token.hpp"

namespace morvane::enterprise {

inline constexpr const char* kDownloadOriginRefused =
    "Artifact download must remain on its signed HTTPS origin (or the isolated local storage origin in a local debug "
    "profile).";
inline constexpr const char* kArchiveSizeInvalid = "Artifact archive size is invalid";
inline constexpr const char* kDownloadUrlInvalid = "{} download URL is invalid: {}";
inline constexpr const char* kDownloadFailed = "Could not download {}: {}";
inline constexpr const char* kDownloadStatus = "{} download returned HTTP {}";
inline constexpr const char* kDownloadSizeMismatch = "{} archive size did not match its signed manifest";

inline constexpr const char* kSkillLabel = "enterprise skill";
inline constexpr const char* kMcpBinaryLabel = "enterprise MCP binary";

// `url` uses HTTPS, carries no user name or password, and keeps the origin
// (scheme, host, port) of `reference`.
std::expected<void, std::string> validate_download_origin(std::string_view url, std::string_view reference);

// The archive's bytes; `label` names the kind in the texts.
std::expected<std::string, std::string> download_artifact_archive(
    std::string_view label, std::string_view url, std::int64_t expected_size,
    const std::optional<async::CancellationToken>& cancel = std::nullopt);

// A digest of the manifest (trimmed when `trim`) against a computed
// lower-case one: the same length and equal but for ASCII case.
bool digest_matches(std::string_view expected, std::string_view computed, bool trim = true);

}  // namespace morvane::enterprise
