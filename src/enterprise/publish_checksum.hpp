#pragma once

// The checksum of a process board snapshot sent to or received from the
// enterprise service: "morvane-json-v1", the canonical JSON text (keys in
// byte order, no blanks, shortest numbers) with &, <, >, U+2028 and U+2029
// escaped, hashed with SHA-256.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::enterprise {

inline constexpr const char* kSnapshotChecksumAlgorithm = "morvane-json-v1";
inline constexpr const char* kUnsupportedChecksumAlgorithm =
    "Unsupported enterprise process snapshot checksum algorithm '{}'.";

// The text that is hashed.
std::string snapshot_checksum_text(const nlohmann::json& value);

// 64 lower-case hexadecimal digits; none as algorithm means "morvane-json-v1".
std::expected<std::string, std::string> verify_process_snapshot_checksum(
    const nlohmann::json& value, const std::optional<std::string>& algorithm);

}  // namespace morvane::enterprise
